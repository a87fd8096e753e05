// Signing off: the whole signoff in this process, and `live signoff` (and
// its deprecated forms) run as the built binary against Self's real
// listener, a stranger's process named in the record, and a Psyche that
// listens.

#include "live/commands/signoff.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/base/event_escape.hpp"
#include "common/home/kezery.hpp"
#include "common/msg/event_line.hpp"
#include "common/msg/registry.hpp"
#include "common/msg/spool.hpp"
#include "common/records/types.hpp"
#include "live/agents/wrapper_state_file.hpp"
#include "live/context/context_blocks.hpp"
#include "live/events/signoff_event.hpp"
#include "platform/path_text.hpp"
#include "platform/spawn.hpp"
#include "support/live_home.hpp"
#include "support/perch_home.hpp"
#include "support/process_wait.hpp"
#include "support/stand_in.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace kz = common::kezery;
namespace so = live::signoff;
using testenv::count_of;
using testenv::read_text;

const std::string kUuid = "0f0e0d0c-0b0a-4998-8776-655443322110";

TEST(SignoffArguments, HasPsyche) {
  EXPECT_EQ(so::parse_has_psyche(std::nullopt), true);
  for (std::string yes : {"true", "TRUE", "Yes", "1"})
    EXPECT_EQ(so::parse_has_psyche(yes), true) << yes;
  for (std::string no : {"false", "False", "NO", "0"})
    EXPECT_EQ(so::parse_has_psyche(no), false) << no;
  for (std::string bad : {"", "maybe", "2", " true"})
    EXPECT_EQ(so::parse_has_psyche(bad), std::nullopt) << bad;
}

TEST(SignoffListener, OnlyThisToolsPollOfThePerch) {
  const std::string own = platform::path_utf8(*platform::current_executable());
  struct Case {
    std::string exe;
    std::vector<std::string> argv;
    bool listener;
  };
  const std::vector<Case> cases = {
      {own, {"kez", "poll", "alpha", "listen"}, true},
#ifndef _WIN32
      // A binary replaced while it runs, as the POSIX process table names it.
      {own + " (deleted)", {"kez", "poll", "alpha", "listen"}, true},
#endif
      {own, {"/x/kez", "poll", "--setup", "--live", "--timeout=5", "--", "alpha", "listen"}, true},
      {own, {"kez", "poll", "beta", "listen"}, false},
      {own, {"kez", "poll", "beta", "listen", "--session-id", "alpha"}, false},
      {own, {"kez", "send", "alpha"}, false},
      {own, {"kez", "poll"}, false},
      {own, {}, false},
      {"/usr/bin/sleep", {"kez", "poll", "alpha", "listen"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(so::is_perch_listener({c.exe, c.argv}, "alpha"), c.listener)
        << c.exe << " " << (c.argv.size() > 2 ? c.argv[2] : "");
  }
}

class Signoff : public testenv::LiveHome {
 protected:
  fs::path kezery_ = kz::kezery_dir();

  fs::path perch(const std::string& rel, const std::string& pid_json, bool ready,
                 const std::string& extra = "") {
    const fs::path dir = kezery_ / rel;
    testenv::write_file(dir / "info.json", testenv::perch_record(platform::file_name_utf8(dir),
                                                                 "live", pid_json, extra));
    if (ready) testenv::write_file(dir / "ready", "");
    return dir;
  }
  void self_perch(const std::string& pid_json = "0") {
    perch("alpha", pid_json, true, testenv::cwd_member(repo_));
  }
  void psyche_perch(bool ready = true) {
    perch("alpha-psyche", "0", ready);
    ASSERT_TRUE(live::wrapper_state::write_wrapper_state("alpha-psyche", {kUuid, 4, 1714000000}));
  }
  fs::path cursor() { return kezery_ / "alpha" / ".last-commune-epoch"; }
  fs::path sessions() { return root() / "agents" / "alpha" / "sessions.log"; }
  fs::path live_file() { return root() / "agents" / "alpha" / "live_context.md"; }
  std::vector<common::spool::SpoolRow> spooled() {
    return common::spool::peek_all("alpha-psyche", kezery_).value();
  }
  // The signoff with standard error captured.
  so::SignoffOutcome sign_off(bool has_psyche, const std::optional<std::string>& message,
                              std::string* err = nullptr) {
    testing::internal::CaptureStderr();
    auto r = so::signoff_result("alpha", has_psyche, message);
    std::string captured = testing::internal::GetCapturedStderr();
    if (err) *err = captured;
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : so::SignoffOutcome{};
  }
};

TEST_F(Signoff, AReachablePsycheGetsTheEventAndTheSignoffIsRecorded) {
  self_perch();
  psyche_perch();
  perch("alpha/nested/alpha-w1", testenv::kDeadPid, false);
  perch("alpha-w2", testenv::kDeadPid, false);
  perch("beta-w1", testenv::kDeadPid, false);
  std::string err;
  auto outcome = sign_off(true, std::nullopt, &err);
  EXPECT_TRUE(outcome.perch_stopped);
  EXPECT_TRUE(outcome.psyche_requested);
  EXPECT_TRUE(outcome.psyche_reached);
  EXPECT_FALSE(outcome.listener_ended);

  // The event waits in the Psyche's spool, from no one.
  auto rows = spooled();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "");
  EXPECT_TRUE(rows[0].body.starts_with("<EVENT type=\"init_signoff\" timestamp=\""))
      << rows[0].body;
  EXPECT_EQ(rows[0].body.find("FINAL COMMUNE:"), std::string::npos);

  EXPECT_GE(std::stoll(read_text(cursor())), 1);
  const std::string log = read_text(sessions());
  EXPECT_EQ(count_of(log, "\"trigger\":\"signoff\""), 1u) << log;
  EXPECT_NE(log.find("\"session_uuid\":\"" + kUuid), std::string::npos);
  const std::string record = read_text(root() / "agents" / "alpha" / "info.json");
  EXPECT_EQ(record.find("\"last_machine_name\":\"\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"machine_history\":[{"), std::string::npos) << record;

  EXPECT_NE(err.find("wrapper-state read: "), std::string::npos) << err;
  EXPECT_NE(err.find("cleaned 2 orphaned worker perches\n"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(kezery_ / "alpha" / "nested" / "alpha-w1"));
  EXPECT_FALSE(fs::exists(kezery_ / "alpha-w2"));
  EXPECT_TRUE(fs::exists(kezery_ / "beta-w1"));

  // Self's perch is stopped and kept.
  EXPECT_FALSE(fs::exists(kezery_ / "alpha" / "ready"));
  EXPECT_TRUE(fs::exists(kezery_ / "alpha" / "info.json"));

  // A second signoff in the same session refreshes the row.
  perch("alpha", "0", true);
  sign_off(true, std::nullopt);
  EXPECT_EQ(count_of(read_text(sessions()), "\"trigger\":\"signoff\""), 1u);
}

TEST_F(Signoff, WithoutAReachablePsycheOnlyThePerchStops) {
  self_perch();
  // No Psyche perch; then one without its ready marker; then none asked for.
  for (int step = 0; step < 3; ++step) {
    if (step == 1) psyche_perch(false);
    std::string err;
    auto outcome = sign_off(step != 2, std::nullopt, &err);
    EXPECT_EQ(outcome.psyche_requested, step != 2);
    EXPECT_FALSE(outcome.psyche_reached);
    EXPECT_TRUE(outcome.perch_stopped);
    EXPECT_FALSE(fs::exists(cursor()));
    EXPECT_FALSE(fs::exists(sessions()));
    EXPECT_FALSE(fs::exists(kezery_ / "alpha-psyche" / "spool.db"));
    EXPECT_FALSE(fs::exists(kezery_ / "alpha" / "ready"));
    EXPECT_EQ(err, "");
    self_perch();
  }
}

// A Psyche in service whose event reached no one (neither its listener
// nor its spool): nothing records a signoff it never heard; the perch still
// stops and the worker perches stay for the Psyche's own end.
TEST_F(Signoff, AnEventThatReachedNoOneRecordsNothing) {
  self_perch();
  psyche_perch();
  perch("alpha-w2", testenv::kDeadPid, false);
  // A folder where the spool file belongs: the event cannot be spooled.
  fs::create_directories(kezery_ / "alpha-psyche" / "spool.db");
  std::string err;
  auto outcome = sign_off(true, std::string("still here"), &err);
  EXPECT_TRUE(outcome.psyche_requested);
  EXPECT_FALSE(outcome.psyche_reached);
  EXPECT_TRUE(outcome.perch_stopped);
  EXPECT_NE(err.find("could not be delivered or spooled"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(cursor()));
  EXPECT_FALSE(fs::exists(sessions()));
  EXPECT_TRUE(fs::exists(kezery_ / "alpha-w2"));
  EXPECT_FALSE(fs::exists(kezery_ / "alpha" / "ready"));
  // Self's words are kept all the same.
  EXPECT_NE(read_text(live_file()).find("still here"), std::string::npos);
}

TEST_F(Signoff, TheFinalCommuneIsKeptWhetherOrNotThePsycheHearsIt) {
  self_perch();
  // No Psyche to hear it: the message is still saved.
  std::string err;
  auto outcome = sign_off(true, std::string("<live-context>LAST WORDS</live-context>"), &err);
  EXPECT_FALSE(outcome.psyche_reached);
  EXPECT_NE(read_text(live_file()).find("LAST WORDS"), std::string::npos);
  EXPECT_NE(err.find("[FILE-DROP] route_two_slice_signoff for alpha (signoff; live=written, "
                     "project=skipped(no-slice))\n"),
            std::string::npos)
      << err;

  // A blank message is none: nothing routed, no FINAL COMMUNE section.
  psyche_perch();
  self_perch();
  sign_off(true, std::string(" \n\t "), &err);
  EXPECT_EQ(err.find("[FILE-DROP]"), std::string::npos) << err;
  ASSERT_EQ(spooled().size(), 1u);
  EXPECT_EQ(spooled()[0].body.find("FINAL COMMUNE"), std::string::npos);
  EXPECT_NE(read_text(live_file()).find("LAST WORDS"), std::string::npos);

  // With the Psyche reached, the event shows the context as it stood
  // before the message was routed, and carries the message.
  self_perch();
  sign_off(true, std::string("<live-context>NEWER</live-context>"), &err);
  auto rows = spooled();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[1].body.find("CURRENT_LIVE_CONTEXT:<br>LAST WORDS"), std::string::npos)
      << rows[1].body;
  EXPECT_TRUE(rows[1].body.ends_with(
      "FINAL COMMUNE:<br>&lt;live-context&gt;NEWER&lt;/live-context&gt;</EVENT>"))
      << rows[1].body;
  EXPECT_NE(read_text(live_file()).find("NEWER"), std::string::npos);
}

TEST_F(Signoff, RefusesABadIdBeforeAnything) {
  auto r = so::signoff_result("../alpha", true, std::string("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "INVALID_ID:../alpha");
}

class SignoffCommand : public Signoff {
 protected:
  testenv::RunResult kez(const std::vector<std::string>& args) {
    return testenv::run_kez(args, kez_options());
  }
  static std::string status_line(const std::string& text) { return "\u2713 " + text + "\n"; }
};

TEST_F(SignoffCommand, EndsSelfsOwnListenerAndNoStranger) {
  // A stranger's process whose id a stale record still names.
  testenv::Background stranger(
      testenv::install_fake(tmp_.path() / "bin", "stranger", "sleep-ms 600000\n"), {});
  self_perch(std::to_string(stranger.pid()));
  auto r = kez({"live", "signoff", "alpha", "false"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, status_line("SIGNED_OFF:alpha (no psyche)"));
  EXPECT_TRUE(platform::is_process_alive(static_cast<platform::Pid>(stranger.pid())));
  EXPECT_FALSE(fs::exists(kezery_ / "alpha" / "ready"));

  // Self's real listener.
  auto listener = testenv::start_kez(
      {"poll", "alpha", "listen", "--setup", "--live", "--timeout", "100"}, kez_options());
  ASSERT_TRUE(listener->wait_for_err("READY:alpha")) << listener->finish().err;
  ASSERT_TRUE(fs::exists(kezery_ / "alpha" / "ready"));
  r = kez({"live", "signoff", "alpha", "no"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto end = listener->finish();
  // Asked to end, it ended by itself: its registry row is gone and its
  // record no longer names it.
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_EQ(common::registry::lookup_address("alpha", kezery_), std::nullopt);
  auto record = common::types::read_info_at(kezery_ / "alpha");
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->pid.as_number());
  EXPECT_FALSE(fs::exists(kezery_ / "alpha" / "ready"));
}

TEST_F(SignoffCommand, TheEventComesOutOfThePsychesPollAsComposed) {
  self_perch();
  store_context("alpha", "stored line one\nstored <two> & \"three\"\n");
  ASSERT_TRUE(live::wrapper_state::write_wrapper_state("alpha-psyche", {kUuid, 4, 1714000000}));
  auto psyche = testenv::start_kez(
      {"poll", "alpha-psyche", "listen", "--setup", "--psyche", "--timeout", "100"}, kez_options());
  ASSERT_TRUE(psyche->wait_for_err("READY:alpha-psyche"));

  const std::string message =
      "<live-context>final one\nfinal <two> & \"three\"</live-context>\n"
      "<project-context>project words</project-context>";
  // The blocks as they stand before the signoff routes the message.
  const std::string blocks = live::echo_commune::build_current_context_blocks("alpha");
  auto r = kez({"live", "signoff", "alpha", "--message", message});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.ends_with(status_line("SIGNED_OFF:alpha (psyche notified)"))) << r.err;
  EXPECT_NE(r.err.find("[FILE-DROP] route_two_slice_signoff for alpha (signoff; live=written, "
                       "project=written)\n"),
            std::string::npos)
      << r.err;

  auto line = psyche->next_line();
  ASSERT_TRUE(line);
  const std::string prefix = "<EVENT type=\"init_signoff\" timestamp=\"";
  ASSERT_TRUE(line->starts_with(prefix)) << *line;
  const std::string timestamp =
      line->substr(prefix.size(), line->find('"', prefix.size()) - prefix.size());
  EXPECT_EQ(*line,
            so::compose_init_signoff_event(blocks, timestamp, common::git::stamp(), message));
  psyche->signal(SIGTERM);
  psyche->finish();

  EXPECT_NE(read_text(live_file()).find("final <two>"), std::string::npos);
  EXPECT_EQ(count_of(read_text(sessions()), "\"trigger\":\"signoff\""), 1u);
}

TEST_F(SignoffCommand, DeprecatedFormsAndRefusedArguments) {
  self_perch();
  auto r = kez({"signoff", "alpha", "false"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "WARNING: signoff is deprecated: use `live signoff` instead\n" +
                       status_line("SIGNED_OFF:alpha (no psyche)"));
  r = kez({"stash", "alpha", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("WARNING: stash is deprecated")) << r.err;

  r = kez({"live", "signoff", "alpha", "maybe"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "error: HAS_PSYCHE must be true or false, not 'maybe'\n");
  r = kez({"live", "signoff", "../alpha"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "INVALID_ID:../alpha\n");
}

// With the Psyche's ready marker and no hand-off state, the session row is
// skipped after the full wait of the retries (about 20 s); the rest goes on,
// the sweep of Self's dead worker perches included.
TEST_F(SignoffCommand, WithoutHandOffStateTheRowIsSkipped) {
  self_perch();
  perch("alpha-psyche", "0", true);
  perch("alpha/nested/alpha-w3", testenv::kDeadPid, false);
  perch("alpha-w4", testenv::kDeadPid, false);
  auto r = kez({"live", "signoff", "alpha"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("WARNING: wrapper-state.json missing or empty session_uuid for alpha after "
                       "20000ms (signoff); skipping row\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(sessions()) &&
               read_text(sessions()).find("signoff") != std::string::npos);
  EXPECT_NE(r.err.find("\ncleaned 2 orphaned worker perches\n"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(cursor()));
  EXPECT_EQ(spooled().size(), 1u);
}

}  // namespace
