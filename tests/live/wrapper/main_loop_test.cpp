#include "live/wrapper/main_loop.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "cli.hpp"
#include "common/base/time.hpp"
#include "common/home/kezery.hpp"
#include "common/home/perches.hpp"
#include "common/msg/delivery.hpp"
#include "common/msg/handoff.hpp"
#include "common/msg/perch_lookup.hpp"
#include "common/msg/spool.hpp"
#include "common/records/types.hpp"
#include "common/tracked/session_log.hpp"
#include "kez/poll_support.hpp"
#include "live/agents/wrapper_pid_file.hpp"
#include "live/agents/wrapper_state_file.hpp"
#include "live/echo/echo_commune.hpp"
#include "live/wrapper/claude.hpp"
#include "live/wrapper/echo_fire.hpp"
#include "live/wrapper/file_drop.hpp"
#include "live/wrapper/in_flight.hpp"
#include "live/wrapper/inner_poll.hpp"
#include "live/wrapper/lifecycle.hpp"
#include "live/wrapper/markers.hpp"
#include "live/wrapper/orphan.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "support/live_home.hpp"
#include "support/process_wait.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace w = live::wrapper;
using testenv::read_text;
using testenv::ScopedEnv;

const std::string kSession = "12345678-1234-1234-1234-123456789012";
const std::string kSelfSession = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

// The wrapper's own executable, played from a queue: the n-th `poll` prints
// q/<n>.out and ends with q/<n>.code (0 when absent); once the queue is
// empty it prints nothing. Before answering it runs q/<n>.sh when present.
// Every call's arguments are recorded, one file per call (an echo commune's
// whole at once: a test may look while it runs); `_echo-commune` runs
// echo.sh when present.
const char* kFakeExe = R"SH(#!/bin/sh
d="$KEZ_T_RECORD"
if [ "$1" = "_echo-commune" ]; then
  # Written aside and moved into place: a test that finds the file reads it whole.
  printf '%s\n' "$@" > "$d/.echo.$$" && mv "$d/.echo.$$" "$d/echo.$$"
  [ -f "$d/echo.sh" ] && sh "$d/echo.sh"
  exit 0
fi
n=$(($(cat "$d/polls" 2>/dev/null || echo 0) + 1))
echo "$n" > "$d/polls"
printf '%s\n' "$@" > "$d/poll-args.$n"
[ -f "$d/q/$n.sh" ] && sh "$d/q/$n.sh"
[ -f "$d/q/$n.out" ] && cat "$d/q/$n.out"
exit "$(cat "$d/q/$n.code" 2>/dev/null || echo 0)"
)SH";

// `claude`: a fresh launch (streamed output) prints its session first, or
// fails when `launch-fails` exists; a resumed run runs `turn.sh` when present
// (what the Psyche does with its tools), prints `reply` and ends with
// `status` ("killed": by a signal). Every run's input is recorded.
const char* kFakeClaude = R"SH(#!/bin/sh
d="$KEZ_T_RECORD"
n=$(($(cat "$d/runs" 2>/dev/null || echo 0) + 1))
echo "$n" > "$d/runs"
printf '%s\n' "$@" > "$d/args.$n"
cat > "$d/stdin.$n"
case " $* " in
  *" stream-json "*)
    [ -f "$d/launch-fails" ] && exit 1
    echo '{"type":"system","subtype":"init","session_id":"12345678-1234-1234-1234-123456789012"}'
    echo '{"type":"result","result":"ready"}'
    exit 0;;
esac
[ -f "$d/turn.sh" ] && sh "$d/turn.sh"
[ -f "$d/reply" ] && cat "$d/reply"
s=$(cat "$d/status" 2>/dev/null || echo 0)
[ "$s" = killed ] && kill -9 $$
exit "$s"
)SH";

class WrapperLoop : public testenv::LiveHome {
 protected:
  fs::path record_ = tmp_.path() / "record";
  fs::path bin_ = tmp_.path() / "bin";
  std::unique_ptr<ScopedEnv> path_;
  ScopedEnv record_env_{"KEZ_T_RECORD", platform::path_utf8(record_)};
  ScopedEnv trace_{"ZUT_TRACE", "1"};
  ScopedEnv plugin_root_{"CLAUDE_PLUGIN_ROOT", std::nullopt};
  w::WrapperState state_;
  int queued_ = 0;

  void SetUp() override {
    use_repo("demo_project");
    fs::create_directories(record_ / "q");
    fs::create_directories(bin_);
    testenv::write_script(bin_ / "claude", kFakeClaude);
    testenv::write_script(bin_ / "kez", kFakeExe);
    write(tmp_.path() / "psyche.md", "STANDING-INSTRUCTIONS");
    path_ = std::make_unique<ScopedEnv>("PATH", platform::path_utf8(bin_) + ":/usr/bin:/bin");
    auto made = w::new_wrapper_state("alpha", 0, 1, "alpha-psyche-1-12-00");
    ASSERT_TRUE(made) << made.error();
    state_ = *made;
    state_.exe = bin_ / "kez";
    state_.orphan_grace = std::chrono::milliseconds(200);
    state_.turn_backoff = {std::chrono::milliseconds(5), std::chrono::milliseconds(5)};
    worktree("alpha");
    // Self, alive (this test process is its Claude Code process), working
    // in the repository; the Psyche in service in both folders.
    auto info = common::types::InfoJson::create(
        "alpha", "listen", 0, kSelfSession, common::types::PerchState::Live,
        static_cast<std::uint32_t>(::getpid()), platform::path_utf8(repo_));
    info.pid = common::types::PidValue::text("BUSY");
    perch(common::kezery::perch_dir("alpha"), info.to_json());
    perch(common::kezery::nested_perch_dir("alpha", "alpha-psyche"), "{}");
    perch(common::kezery::perch_dir("alpha-psyche"), "{}");
  }
  void perch(const fs::path& dir, const std::string& record) {
    fs::create_directories(dir);
    write(dir / "info.json", record);
    write(dir / "ready", "");
  }
  // The next inner poll's output, exit code and script.
  void queue(const std::string& out, int code = 0, const std::string& script = "") {
    ++queued_;
    const auto base = record_ / "q" / std::to_string(queued_);
    write(platform::path_from_utf8(platform::path_utf8(base) + ".out"), out);
    write(platform::path_from_utf8(platform::path_utf8(base) + ".code"), std::to_string(code));
    if (!script.empty()) write(platform::path_from_utf8(platform::path_utf8(base) + ".sh"), script);
  }
  void answer(const std::string& reply, int status = 0) { answer(reply, std::to_string(status)); }
  void answer(const std::string& reply, const std::string& status) {
    write(record_ / "reply", reply);
    write(record_ / "status", status);
  }
  int count(const std::string& name) {
    auto text = read_text(record_ / name);
    return text.empty() ? 0 : std::stoi(text);
  }
  std::string log() { return read_text(state_.log_path); }
  std::vector<common::spool::SpoolRow> spooled(const std::string& perch) {
    auto rows = common::spool::peek_all(perch, common::kezery::kezery_dir());
    return rows ? *rows : std::vector<common::spool::SpoolRow>{};
  }
  bool nested_ready() { return fs::exists(w::psyche_ready_file(state_)); }
};

TEST_F(WrapperLoop, AMessageGivesOneTurnWhoseMarkersAreDeliveredThenThreeEmptyPollsEnd) {
  queue("<EVENT type=\"msg\" from=\"beta\">hello psyche</EVENT>\n");
  answer(
      "prose\n[[REPLY]]\nfirst answer\n[[/REPLY]]\n[[NOTIFY]]\nfor self\n[[/NOTIFY]]\n"
      "[[REPLY]]\nsecond answer\n[[/REPLY]]\n");
  w::run(state_);

  EXPECT_EQ(count("runs"), 2);  // the launch and one turn
  EXPECT_EQ(count("polls"), 4);
  EXPECT_NE(read_text(record_ / "stdin.1").find("STANDING-INSTRUCTIONS"), std::string::npos);
  EXPECT_NE(read_text(record_ / "stdin.2").find("hello psyche"), std::string::npos);
  EXPECT_NE(read_text(record_ / "args.2").find(kSession), std::string::npos);
  auto published = live::wrapper_state::read_wrapper_state("alpha-psyche");
  ASSERT_TRUE(published);
  EXPECT_EQ(published->session_uuid, kSession);

  auto to_beta = spooled("beta");
  ASSERT_EQ(to_beta.size(), 2u);
  EXPECT_EQ(to_beta[0].body, "first answer");
  EXPECT_EQ(to_beta[1].body, "second answer");
  EXPECT_EQ(to_beta[0].from_id, "alpha-psyche");
  auto to_self = spooled("alpha");
  ASSERT_EQ(to_self.size(), 1u);
  EXPECT_EQ(to_self[0].body, "for self");

  const auto text = log();
  EXPECT_NE(text.find("poll returned empty stdout (consecutive_empty=3/3"), std::string::npos);
  EXPECT_NE(text.find("too many times in a row, exiting loop as safety backstop"),
            std::string::npos);
  // The clean-up took the Psyche out of service in both folders.
  EXPECT_FALSE(nested_ready());
  EXPECT_FALSE(fs::exists(common::kezery::ready_file("alpha-psyche")));
}

TEST_F(WrapperLoop, AnEmptyCountRestartsAfterAMessageAndDeferralsCountAsEmpty) {
  queue("", 2);
  queue("", 2);
  queue("<EVENT type=\"msg\" from=\"beta\">x</EVENT>");
  queue("", 2);
  queue("", 2);
  answer("nothing to say");
  w::run(state_);
  EXPECT_EQ(count("polls"), 6);
  const auto text = log();
  EXPECT_NE(text.find("poll signaled HANDOFF_DEFER (exit=2) \u2014 running wrapper handoff"),
            std::string::npos);
  EXPECT_NE(text.find("HANDOFF wrapper (from defer): handoff_available now None \u2014 race? "
                      "continuing"),
            std::string::npos);
  const auto after_message = text.find("poll returned 39 bytes");
  ASSERT_NE(after_message, std::string::npos) << text;
  EXPECT_NE(text.find("consecutive_empty=1/3", after_message), std::string::npos);
  EXPECT_NE(text.find("safety backstop", after_message), std::string::npos);
  EXPECT_TRUE(spooled("beta").empty());  // a reply without markers sends nothing
}

TEST_F(WrapperLoop, ASignoffEnvelopeRunsTheFinalTurnAndEndsTheLoop) {
  queue("<EVENT type=\"init_signoff\" timestamp=\"t\">Signoff initiated by Self</EVENT>");
  queue("<EVENT type=\"msg\" from=\"beta\">never read</EVENT>");
  answer("[[REPLY]]\nnot delivered\n[[/REPLY]]");
  w::run(state_);
  EXPECT_EQ(count("polls"), 1);
  EXPECT_EQ(count("runs"), 2);
  EXPECT_NE(read_text(record_ / "stdin.2").find("Signoff initiated by Self"), std::string::npos);
  EXPECT_NE(log().find("Final psyche invocation complete, wrapper exiting"), std::string::npos);
  EXPECT_TRUE(spooled("beta").empty());
  EXPECT_FALSE(nested_ready());
}

TEST_F(WrapperLoop, WithoutAPeriodThePollWatchesAndTheLoopNoticesSelfIsGone) {
  const auto self_ready = common::kezery::ready_file("alpha");
  queue("PULSE_TRIGGER alpha-psyche\n");
  queue("PULSE_TRIGGER alpha-psyche\n");
  queue("PULSE_TRIGGER alpha-psyche\n");
  // Self's session ends while the fourth poll waits.
  queue("PULSE_TRIGGER alpha-psyche\n", 0, "rm -f '" + platform::path_utf8(self_ready) + "'");
  w::run(state_);
  // A poll without a period still ends: it runs on the watch interval.
  EXPECT_EQ(read_text(record_ / "poll-args.1"),
            "poll\n--psyche\n--pulse-interval\n120\n--once\n--\nalpha-psyche\nlisten\n");
  EXPECT_EQ(count("polls"), 4);
  // The watch never reaches the Psyche: the launch, then the orphan path's
  // final turn.
  EXPECT_EQ(count("runs"), 2);
  EXPECT_NE(read_text(record_ / "stdin.2").find("Signoff initiated by Self"), std::string::npos);
  const auto text = log();
  EXPECT_EQ(text.find("consecutive_empty"), std::string::npos);
  EXPECT_NE(text.find("orphan confirmed, breaking inner-poll loop"), std::string::npos);
  EXPECT_FALSE(nested_ready());
}

// A fresh idle sentinel makes the cadence shorten the next poll so that it
// wakes when the window has passed; without a period of its own the agent
// still gets no pulse from that poll.
TEST_F(WrapperLoop, WithoutAPeriodTheCadencesShorterPollIsNoPulse) {
  write(w::cadence_sentinel_path(state_), "");
  queue("PULSE_TRIGGER alpha-psyche\n");
  queue("PULSE_TRIGGER alpha-psyche\n");
  answer("");
  w::run(state_);
  const auto args = read_text(record_ / "poll-args.1");
  EXPECT_NE(args.find("--pulse-interval\n"), std::string::npos) << args;
  EXPECT_EQ(args.find("--pulse-interval\n" + std::to_string(w::kWatchIntervalSeconds) + "\n"),
            std::string::npos)
      << "the cadence set no interval of its own: " << args;
  EXPECT_EQ(count("runs"), 1);  // the launch only: no pulse turn, no recovery
  const auto text = log();
  EXPECT_EQ(text.find("PULSE-RECOVERY"), std::string::npos) << text;
  EXPECT_NE(text.find("poll watch interval passed with no message"), std::string::npos) << text;
  EXPECT_TRUE(spooled("alpha").empty());
}

TEST_F(WrapperLoop, AScheduledPulseReachesThePsyche) {
  state_.period = 1200;
  queue("PULSE_TRIGGER alpha-psyche\n");
  answer("[[REPLY]]\npulse seen\n[[/REPLY]]");
  w::run(state_);
  EXPECT_EQ(read_text(record_ / "poll-args.1"),
            "poll\n--psyche\n--pulse-interval\n1200\n--once\n--\nalpha-psyche\nlisten\n");
  EXPECT_EQ(count("runs"), 2);
  auto to_self = spooled("alpha");
  ASSERT_EQ(to_self.size(), 1u);
  EXPECT_EQ(to_self[0].body, "pulse seen");
}

TEST_F(WrapperLoop, APulseWithoutAReplyIsRunOnceMoreAndNeverSwitchesWithoutCcs) {
  state_.period = 1200;
  queue("PULSE_TRIGGER alpha-psyche\n");
  answer("", 0);
  w::run(state_);
  EXPECT_EQ(count("runs"), 3);  // launch, pulse, tier-1 retry
  EXPECT_EQ(state_.cli_binary, "claude");
  EXPECT_NE(log().find("[PULSE-RECOVERY] tier 2 skipped: ccs is not installed"), std::string::npos);
}

TEST_F(WrapperLoop, TheReadyFileGoneBeforeThePollEndsTheLoop) {
  fs::remove(w::psyche_ready_file(state_));
  w::run(state_);
  EXPECT_EQ(count("polls"), 0);
  const auto text = log();
  EXPECT_NE(text.find("ready file exists: false"), std::string::npos);
  EXPECT_NE(text.find("ready file gone before poll, exiting"), std::string::npos);
}

// Self's transcript of `session` in the client's folder of `project`.
fs::path transcript_in(const fs::path& project, const std::string& session) {
  const auto file = common::kezery::claude_projects_root() /
                    common::kezery::encode_project_path(project) / (session + ".jsonl");
  testenv::write_file(file, "{}\n");
  return file;
}

TEST_F(WrapperLoop, AFireRequestFromSelfStartsAForcedEchoCommuneWithoutATurn) {
  transcript_in(repo_, kSelfSession);
  queue("<EVENT type=\"msg\" from=\"alpha\">FIRE_ECHO_COMMUNE_NOW prior_session=" + kSelfSession +
        " forward_to_self=true source=compact</EVENT>");
  w::run(state_);
  EXPECT_EQ(count("runs"), 1);
  std::string echo;
  for (int i = 0; i < 600 && echo.empty(); ++i) {
    for (const auto& entry : fs::directory_iterator(record_)) {
      if (platform::file_name_utf8(entry.path()).starts_with("echo."))
        echo = read_text(entry.path());
    }
    if (echo.empty()) usleep(100000);
  }
  EXPECT_EQ(echo, "_echo-commune\n--force\n--forward-to-self\n--\n" + kSelfSession +
                      "\nalpha\nalpha-psyche\n");
}

// A request is Self's only when Self's perch record names its session and
// the session's transcript lies in Self's project.
TEST_F(WrapperLoop, AnEchoRequestIsSelfsOnlyForItsOwnSessionInItsOwnProject) {
  const std::string earlier = "0f8e2a4c-1b3d-4e5f-9a7b-6c5d4e3f2a1b";
  const std::string foreign = "99999999-8888-7777-6666-555555555555";
  // Self's session moved on from `earlier`, as after a clear.
  common::perch_lookup::patch_session_id("alpha", earlier);
  common::perch_lookup::patch_session_id("alpha", kSelfSession);
  transcript_in(repo_, kSelfSession);
  transcript_in(repo_, earlier);
  transcript_in(repo_, foreign);  // another agent's session in the same project
  const std::string elsewhere = "11111111-2222-3333-4444-555555555555";
  common::perch_lookup::patch_session_id("alpha", elsewhere);
  common::perch_lookup::patch_session_id("alpha", kSelfSession);
  transcript_in(tmp_.path() / "other_project", elsewhere);
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {kSelfSession, std::nullopt},
      {earlier, std::nullopt},
      {foreign, "Self's perch record does not name the session"},
      {elsewhere, "no transcript in Self's project"},
      {"--forward-to-self", "the session id is not a uuid"},
  };
  for (const auto& [session, why] : cases) {
    const auto refusal = w::echo_request_refusal("alpha", session);
    EXPECT_EQ(refusal.has_value(), why.has_value()) << session << ": " << refusal.value_or("");
    if (refusal && why) {
      EXPECT_TRUE(refusal->starts_with(*why)) << *refusal;
    }
  }
}

// ---- the orphan path ----

// Self's liveness, from its flat perch: `ready`, the Claude Code process
// (parent_pid) before the poll's pid, and no pid information as alive.
TEST_F(WrapperLoop, SelfLivenessFromItsPerch) {
  const auto live = static_cast<std::uint32_t>(::getpid());
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const auto reaped = static_cast<std::uint32_t>(child);
  struct Case {
    bool ready;
    std::optional<std::uint32_t> parent;
    std::optional<std::uint32_t> pid;  // nothing: "BUSY"
    bool alive;
  };
  const Case cases[] = {
      {true, live, std::nullopt, true}, {true, reaped, live, false},
      {true, live, reaped, true},       {true, std::nullopt, std::nullopt, true},
      {true, std::nullopt, live, true}, {true, std::nullopt, reaped, false},
      {false, live, live, false},       {false, std::nullopt, std::nullopt, false},
  };
  const auto perch_dir = common::kezery::perch_dir("alpha");
  for (const auto& c : cases) {
    auto info = common::types::InfoJson::create("alpha", "listen", 0, kSelfSession,
                                                common::types::PerchState::Live, c.parent,
                                                platform::path_utf8(repo_));
    info.pid =
        c.pid ? common::types::PidValue::number(*c.pid) : common::types::PidValue::text("BUSY");
    write(perch_dir / "info.json", info.to_json());
    if (c.ready) {
      write(perch_dir / "ready", "");
    } else {
      fs::remove(perch_dir / "ready");
    }
    EXPECT_EQ(w::self_is_alive("alpha"), c.alive)
        << c.ready << " " << c.parent.value_or(0) << " " << c.pid.value_or(0);
  }
  // With `ready` and no readable record at all: alive.
  write(perch_dir / "ready", "");
  write(perch_dir / "info.json", "{not json");
  EXPECT_TRUE(w::self_is_alive("alpha"));
  EXPECT_EQ(w::read_self_session_uuid_from_info("alpha"), std::nullopt);
  fs::remove(perch_dir / "info.json");
  EXPECT_TRUE(w::self_is_alive("alpha"));
  EXPECT_EQ(w::read_self_session_uuid_from_info("alpha"), std::nullopt);
}

// The orphan path's arguments, read by the command's own parser: a forced
// run for the Psyche alone, over the given session, Self and Psyche.
TEST(OrphanFire, TheCommandReadsItsArgumentsAsMeant) {
  const std::string uuid = "0f8e2a4c-1b3d-4e5f-9a7b-6c5d4e3f2a1b";
  auto args = w::build_orphan_fire_args(uuid, "test-self", "test-self-psyche");
  args.insert(args.begin(), "kez");
  auto parsed = cli::parse_cli(args);
  ASSERT_TRUE(parsed) << parsed.error().message;
  ASSERT_TRUE(parsed->command);
  const auto* echo = std::get_if<cli::cmd::EchoCommune>(&*parsed->command);
  ASSERT_NE(echo, nullptr) << cli::to_debug(*parsed->command);
  EXPECT_EQ(*echo, (cli::cmd::EchoCommune{true, false, uuid, "test-self", "test-self-psyche"}));
  // Ids that begin with a dash are values, not options.
  args = w::build_orphan_fire_args(uuid, "-x", "-x-psyche");
  args.insert(args.begin(), "kez");
  parsed = cli::parse_cli(args);
  ASSERT_TRUE(parsed) << parsed.error().message;
  ASSERT_TRUE(parsed->command);
  echo = std::get_if<cli::cmd::EchoCommune>(&*parsed->command);
  ASSERT_NE(echo, nullptr) << cli::to_debug(*parsed->command);
  EXPECT_EQ(*echo, (cli::cmd::EchoCommune{true, false, uuid, "-x", "-x-psyche"}));
}

TEST(OrphanFire, DispatchReportsCountsFailureAndAHangPastItsLimit) {
  testenv::TempDir tmp;
  using K = w::DispatchOutcome::Kind;
  const auto limit = std::chrono::milliseconds(testenv::kHangMs);
  auto missing = w::dispatch_orphan_fire(tmp.path() / "missing", {"a"}, limit);
  EXPECT_EQ(missing.kind, K::SpawnFailed);
  EXPECT_FALSE(missing.error.empty());

  testenv::write_script(tmp.path() / "talk", "#!/bin/sh\nprintf 12345\nprintf ab >&2\nexit 3\n");
  auto talk = w::dispatch_orphan_fire(tmp.path() / "talk", {}, limit);
  EXPECT_EQ(talk.kind, K::Captured);
  EXPECT_EQ(talk.exit_code, 3);
  EXPECT_EQ(talk.stdout_bytes, 5u);
  EXPECT_EQ(talk.stderr_bytes, 2u);

  // A summary run that never ends would hold the wrapper for good.
  testenv::write_script(tmp.path() / "hang", "#!/bin/sh\nsleep 600\n");
  auto hang = w::dispatch_orphan_fire(tmp.path() / "hang", {}, std::chrono::milliseconds(300));
  EXPECT_EQ(hang.kind, K::TimedOut);
}

class WrapperOrphan : public WrapperLoop {
 protected:
  void SetUp() override {
    WrapperLoop::SetUp();
    state_.session_uuid = kSession;
    // The last echo commune delivers its brief to the Psyche, as the real
    // one does.
    write(record_ / "echo.sh",
          "printf '%s' '<EVENT type=\"echo_commune\" from=\"alpha-psyche\">"
          "BRIEF-OF-LAST-WORK</EVENT>' | '" +
              platform::path_utf8(testenv::kez_binary()) + "' send alpha-psyche alpha-psyche\n");
    fs::remove(common::kezery::ready_file("alpha"));  // Self's session has ended
  }
  std::string echo_args() {
    for (const auto& entry : fs::directory_iterator(record_)) {
      if (platform::file_name_utf8(entry.path()).starts_with("echo.") &&
          entry.path().filename() != "echo.sh") {
        return read_text(entry.path());
      }
    }
    return "";
  }
};

// Self gone for good: the last echo commune (blocking, for the Psyche alone),
// the grace, then the signoff left in the inbox and the Psyche's final turn
// with the brief and the envelope, all before the loop ends.
TEST_F(WrapperOrphan, AConfirmedDeathGivesThePsycheItsBriefAndItsFinalTurn) {
  EXPECT_TRUE(w::check_orphan(state_));
  EXPECT_EQ(echo_args(), "_echo-commune\n--force\n--\n" + kSelfSession + "\nalpha\nalpha-psyche\n");
  ASSERT_EQ(count("runs"), 1);
  const auto prompt = read_text(record_ / "stdin.1");
  const auto brief = prompt.find("BRIEF-OF-LAST-WORK");
  const auto signoff = prompt.find("Signoff initiated by Self");
  ASSERT_NE(brief, std::string::npos) << prompt;
  ASSERT_NE(signoff, std::string::npos) << prompt;
  EXPECT_LT(brief, signoff);
  // What the path left in the inbox was taken by the final turn: no later
  // generation finds it.
  EXPECT_TRUE(spooled("alpha-psyche").empty());

  const auto text = log();
  const std::vector<std::string> order = {
      "[ECHO-FIRE] orphan-path: spawning _echo-commune --force",
      "[ECHO-FIRE] orphan-path: exit=0",
      "entering grace period before INIT_SIGNOFF",
      "Self parent confirmed gone after grace period, delivering INIT_SIGNOFF",
      "INIT_SIGNOFF detected, firing final context save",
      "Final psyche invocation complete, wrapper exiting",
  };
  std::size_t at = 0;
  for (const auto& line : order) {
    at = text.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << text;
  }
}

TEST_F(WrapperOrphan, ASelfBackWithinTheGraceLeavesNoSignoff) {
  const auto ready = common::kezery::ready_file("alpha");
  std::thread back([&] {
    // Back once the grace has begun, whatever the echo commune took.
    for (int i = 0; i < 6000 && log().find("entering grace period") == std::string::npos; ++i) {
      usleep(10000);
    }
    write(ready, "");
  });
  state_.orphan_grace = std::chrono::seconds(5);
  EXPECT_FALSE(w::check_orphan(state_));
  back.join();
  EXPECT_NE(log().find("Self parent recovered during grace period, continuing normally"),
            std::string::npos);
  EXPECT_FALSE(echo_args().empty());  // the echo commune has already run
  EXPECT_EQ(count("runs"), 0);
  // Only the brief waits for the next poll; no signoff envelope.
  auto rows = spooled("alpha-psyche");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].body.find("BRIEF-OF-LAST-WORK"), std::string::npos);
}

TEST_F(WrapperOrphan, WithoutASessionOrAPsycheInServiceNothingIsRunOrLeft) {
  // No session id on record: no echo commune; the Psyche out of service: no
  // envelope and no final turn; Self is gone all the same.
  auto info =
      common::types::InfoJson::create("alpha", "listen", 0, "", common::types::PerchState::Live,
                                      std::nullopt, platform::path_utf8(repo_));
  write(common::kezery::perch_dir("alpha") / "info.json", info.to_json());
  fs::remove(w::psyche_ready_file(state_));
  EXPECT_TRUE(w::check_orphan(state_));
  EXPECT_NE(log().find("[ECHO-FIRE] orphan-path: no Self info.json.session_id; skipping "
                       "echo-commune"),
            std::string::npos);
  EXPECT_TRUE(echo_args().empty());
  EXPECT_EQ(count("runs"), 0);
  EXPECT_TRUE(spooled("alpha-psyche").empty());
}

// What Self's record holds becomes an argument of the last echo commune
// only when it is a session id; the rest of the path goes on either way.
TEST_F(WrapperOrphan, ASessionIdThatIsNoUuidRunsNoEchoCommuneAndThePathGoesOn) {
  for (const std::string bad : {"--forward-to-self", "-x", "../../etc/passwd"}) {
    SCOPED_TRACE(bad);
    fs::remove(state_.log_path);
    fs::remove(record_ / "runs");
    auto info =
        common::types::InfoJson::create("alpha", "listen", 0, bad, common::types::PerchState::Live,
                                        std::nullopt, platform::path_utf8(repo_));
    write(common::kezery::perch_dir("alpha") / "info.json", info.to_json());
    perch(common::kezery::nested_perch_dir("alpha", "alpha-psyche"), "{}");
    EXPECT_TRUE(w::check_orphan(state_));
    EXPECT_TRUE(echo_args().empty());
    EXPECT_NE(log().find("[ECHO-FIRE] orphan-path: Self's info.json.session_id is not a uuid; "
                         "skipping echo-commune"),
              std::string::npos)
        << log();
    EXPECT_EQ(count("runs"), 1);
    EXPECT_NE(read_text(record_ / "stdin.1").find("Signoff initiated by Self"), std::string::npos);
  }
}

TEST_F(WrapperOrphan, AHungEchoCommuneIsEndedAndThePathGoesOn) {
  write(record_ / "echo.sh", "sleep 600\n");
  state_.orphan_fire_limit = std::chrono::milliseconds(300);
  EXPECT_TRUE(w::check_orphan(state_));
  EXPECT_NE(log().find("[ECHO-FIRE] orphan-path: timed out after 300 ms"), std::string::npos);
  EXPECT_EQ(count("runs"), 1);
  EXPECT_NE(read_text(record_ / "stdin.1").find("Signoff initiated by Self"), std::string::npos);
}

// ---- what the final turn leaves in the store ----

// A table case's own name as the name of its test, and as it is printed.
struct CaseName {
  template <class Case>
  std::string operator()(const testing::TestParamInfo<Case>& c) const {
    return c.param.name;
  }
};
template <class Case>
requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The Psyche's last turn, reached by a signoff in its inbox or by Self's
// death, rewrites Self's stored context with both slices (by its absolute
// path, whatever the turn's working folder); the wrapper stores and commits
// both before it ends. On the orphan path the wrapper composes the signoff
// envelope itself, with the context Self had stored until then.
struct FinalRoad {
  const char* name;
  bool self_gone;  // the orphan path; otherwise a signoff waits in the inbox
};

class WrapperFinalTurn : public WrapperLoop, public testing::WithParamInterface<FinalRoad> {};

TEST_P(WrapperFinalTurn, WhatThePsycheWritesIsStoredAndCommitted) {
  const auto agent = worktree("alpha");
  store_context("alpha", "STORED-BEFORE-SIGNOFF\n");
  write(record_ / "turn.sh",
        "printf '<live-context>FINAL-LIVE</live-context>\\n"
        "<project-context>FINAL-PROJECT</project-context>\\n' "
        "> \"$ZUT_HOME/psyches/tracked/agents/alpha/live_context.md\"\n");
  answer("saved", 0);
  if (GetParam().self_gone) {
    fs::remove(common::kezery::ready_file("alpha"));
  } else {
    queue("<EVENT type=\"init_signoff\" timestamp=\"t\">Signoff initiated by Self</EVENT>");
  }
  w::run(state_);

  ASSERT_EQ(count("runs"), 2) << log();  // the launch and the final turn
  const auto final_input = read_text(record_ / "stdin.2");
  const auto signoff = final_input.find("Signoff initiated by Self");
  ASSERT_NE(signoff, std::string::npos) << final_input;
  if (GetParam().self_gone) {
    const auto stored = final_input.find("CURRENT_LIVE_CONTEXT:\nSTORED-BEFORE-SIGNOFF");
    ASSERT_NE(stored, std::string::npos) << final_input;
    EXPECT_GT(stored, signoff);
  }

  const auto project = root() / "projects" / "demo_project";
  const auto live = read_text(agent / "live_context.md");
  EXPECT_TRUE(live.ends_with("FINAL-LIVE")) << live;
  EXPECT_EQ(live.find("<project-context>"), std::string::npos) << live;
  EXPECT_TRUE(read_text(project / "alpha.md").ends_with("FINAL-PROJECT"))
      << read_text(project / "alpha.md");
  EXPECT_NE(git(agent, {"show", "HEAD:live_context.md"}).find("FINAL-LIVE"), std::string::npos);
  EXPECT_EQ(git(agent, {"status", "--porcelain", "--", "live_context.md"}), "");
  EXPECT_NE(git(project, {"show", "HEAD:alpha.md"}).find("FINAL-PROJECT"), std::string::npos);
  EXPECT_EQ(git(project, {"status", "--porcelain", "--", "alpha.md"}), "");
  EXPECT_FALSE(nested_ready());
}

INSTANTIATE_TEST_SUITE_P(Roads, WrapperFinalTurn,
                         testing::Values(FinalRoad{"SignoffInTheInbox", false},
                                         FinalRoad{"SelfGone", true}),
                         CaseName());

// ---- an ordinary turn's reply ----

// Only a turn that ended well is answered: the reply of a turn that failed
// or was killed may be cut short or hold an error, and goes nowhere. A
// message whose turns all fail is tried three times, then its sender is told
// that it got no answer; a pulse without a usable reply is run once more.
struct TurnCase {
  const char* name;
  std::string status;
  bool pulse;
  bool delivered;
  int runs;  // the launch included
};

class WrapperTurn : public WrapperLoop, public testing::WithParamInterface<TurnCase> {};

TEST_P(WrapperTurn, OnlyATurnThatEndedWellIsAnswered) {
  const auto& c = GetParam();
  if (c.pulse) {
    state_.period = 1200;
    queue("PULSE_TRIGGER alpha-psyche\n");
  } else {
    queue("<EVENT type=\"msg\" from=\"beta\">question</EVENT>\n");
  }
  answer("[[REPLY]]\nTURN-ANSWER\n[[/REPLY]]\n", c.status);
  w::run(state_);
  EXPECT_EQ(count("runs"), c.runs) << log();
  const auto answered = spooled(c.pulse ? "alpha" : "beta");
  if (c.delivered) {
    ASSERT_EQ(answered.size(), 1u) << log();
    EXPECT_EQ(answered[0].body, "TURN-ANSWER");
  } else if (c.pulse) {
    EXPECT_TRUE(answered.empty()) << answered[0].body;
  } else {
    ASSERT_EQ(answered.size(), 1u) << log();
    EXPECT_TRUE(
        answered[0].body.starts_with("NO_ANSWER: alpha-psyche could not take your message "
                                     "in: its turn failed 3 time(s)"))
        << answered[0].body;
    EXPECT_EQ(answered[0].from_id, "alpha-psyche");
    // Each try after the first says it is one.
    EXPECT_EQ(read_text(record_ / "stdin.2").find("[RETRY:"), std::string::npos);
    EXPECT_NE(read_text(record_ / "stdin.3").find("(this is try 2 of 3)"), std::string::npos);
    EXPECT_NE(read_text(record_ / "stdin.4").find("(this is try 3 of 3)"), std::string::npos);
  }
  if (!c.delivered) {
    EXPECT_NE(log().find("; its output is not delivered"), std::string::npos) << log();
  }
  EXPECT_FALSE(fs::exists(live::wrapper::in_flight::in_flight_path("alpha-psyche")));
}

INSTANTIATE_TEST_SUITE_P(Ends, WrapperTurn,
                         testing::Values(TurnCase{"Success", "0", false, true, 2},
                                         TurnCase{"ExitOne", "1", false, false, 4},
                                         TurnCase{"Killed", "killed", false, false, 4},
                                         TurnCase{"FailedPulseRunsOnceMore", "1", true, false, 3}),
                         CaseName());

// ---- a message kept until its turn is done ----

// A turn that fails once (an outage that passes) is tried again after the
// back-off and answered once; while it runs the message is on disk, and
// afterwards it is not.
TEST_F(WrapperLoop, AFailedTurnIsTriedAgainAndAnsweredOnce) {
  queue("<EVENT type=\"msg\" from=\"beta\">question</EVENT>\n");
  answer("[[REPLY]]\nANSWER\n[[/REPLY]]\n");
  // The first turn fails; each turn notes what stands in the record.
  write(record_ / "turn.sh",
        "cp \"$ZUT_HOME/kezery/alpha-psyche/in-flight.json\" \"$KEZ_T_RECORD/kept.$(cat "
        "\"$KEZ_T_RECORD/runs\")\"\n"
        "if [ ! -e \"$KEZ_T_RECORD/failed-once\" ]; then : > \"$KEZ_T_RECORD/failed-once\"; "
        "echo 1 > \"$KEZ_T_RECORD/status\"; else echo 0 > \"$KEZ_T_RECORD/status\"; fi\n");
  w::run(state_);
  EXPECT_EQ(count("runs"), 3) << log();
  const auto answered = spooled("beta");
  ASSERT_EQ(answered.size(), 1u) << log();
  EXPECT_EQ(answered[0].body, "ANSWER");
  for (int run : {2, 3}) {
    const auto kept = w::in_flight::parse(read_text(record_ / ("kept." + std::to_string(run))));
    ASSERT_TRUE(kept) << run;
    EXPECT_EQ(kept->message, "<EVENT type=\"msg\" from=\"beta\">question</EVENT>\n");
    EXPECT_EQ(kept->tries, static_cast<std::uint32_t>(run - 1));
  }
  EXPECT_NE(read_text(record_ / "stdin.3").find("(this is try 2 of 3)"), std::string::npos);
  EXPECT_NE(log().find("[RETRY] the turn failed (exit=1, try 1 of 3); trying again in 5 ms"),
            std::string::npos)
      << log();
  EXPECT_FALSE(fs::exists(w::in_flight::in_flight_path("alpha-psyche")));
}

// A wrapper that finds a message an earlier one took and never finished runs
// it first, ahead of its inbox, saying it is a retry; one whose tries are
// used up gets no turn more, only the word to its sender.
TEST_F(WrapperLoop, AMessageLeftInFlightIsRunFirstByTheNextWrapper) {
  const std::string carried = "<EVENT type=\"msg\" from=\"beta\">CARRIED</EVENT>";
  ASSERT_TRUE(w::in_flight::write("alpha-psyche", {carried, 1, common::time::now_unix()}));
  queue("<EVENT type=\"msg\" from=\"gamma\">NEWER</EVENT>\n");
  answer("[[REPLY]]\nok\n[[/REPLY]]\n");
  w::run(state_);
  EXPECT_EQ(count("runs"), 3) << log();
  EXPECT_NE(read_text(record_ / "stdin.2").find("CARRIED"), std::string::npos);
  EXPECT_NE(
      read_text(record_ / "stdin.2").find("[RETRY: this message was given to an earlier turn"),
      std::string::npos);
  EXPECT_NE(read_text(record_ / "stdin.3").find("NEWER"), std::string::npos);
  EXPECT_EQ(read_text(record_ / "stdin.3").find("[RETRY:"), std::string::npos);
  EXPECT_EQ(spooled("beta").size(), 1u);
  EXPECT_EQ(spooled("gamma").size(), 1u);
  EXPECT_NE(log().find("[IN-FLIGHT] a message of " + std::to_string(carried.size()) +
                       " bytes taken by an earlier wrapper (1 turn(s) begun) is run again"),
            std::string::npos)
      << log();
  EXPECT_FALSE(fs::exists(w::in_flight::in_flight_path("alpha-psyche")));
}

TEST_F(WrapperLoop, AMessageInFlightWithItsTriesUsedUpIsNotRunAgain) {
  ASSERT_TRUE(w::in_flight::write(
      "alpha-psyche", {"<EVENT type=\"msg\" from=\"beta\">POISON</EVENT>", 3, 1714000000}));
  w::run(state_);
  EXPECT_EQ(count("runs"), 1) << log();  // the launch alone
  const auto told = spooled("beta");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].body.starts_with("NO_ANSWER: alpha-psyche")) << told[0].body;
  EXPECT_FALSE(fs::exists(w::in_flight::in_flight_path("alpha-psyche")));
}

// A turn past its limit is ended with everything it started, and counts as a
// failed try.
TEST_F(WrapperLoop, ATurnPastItsLimitIsEndedWithItsGroupAndTriedAgain) {
  state_.turn_limit = std::chrono::milliseconds(500);
  queue("<EVENT type=\"msg\" from=\"beta\">question</EVENT>\n");
  answer("[[REPLY]]\nANSWER\n[[/REPLY]]\n");
  // The first turn hangs, with a child of its own.
  write(record_ / "turn.sh",
        "if [ ! -e \"$KEZ_T_RECORD/hung-once\" ]; then : > \"$KEZ_T_RECORD/hung-once\"; "
        "sleep 600 & echo $! > \"$KEZ_T_RECORD/hung-child\"; wait; fi\n");
  w::run(state_);
  EXPECT_EQ(count("runs"), 3) << log();
  const auto answered = spooled("beta");
  ASSERT_EQ(answered.size(), 1u) << log();
  EXPECT_EQ(answered[0].body, "ANSWER");
  EXPECT_NE(log().find("[PSYCHE] the turn passed its limit of 500 ms"), std::string::npos) << log();
  const auto child =
      static_cast<platform::Pid>(std::stoul("0" + read_text(record_ / "hung-child")));
  ASSERT_NE(child, 0u);
  EXPECT_TRUE(testenv::ends_soon(child));
}

// ---- the daily fresh session ----

// A successor wrapper carries the time of the session's last fresh launch;
// a session launched more than a day ago is launched afresh before the next
// poll, once, and its turns then resume the new session. A fresh launch that
// fails keeps the session it had.
struct RefreshCase {
  const char* name;
  int hours_since_launch;
  bool launch_fails;
  bool launched;  // a fresh launch was tried
  bool renewed;   // and gave the new session
};

class WrapperRefresh : public WrapperLoop, public testing::WithParamInterface<RefreshCase> {
 protected:
  const std::string old_session_ = "87654321-4321-4321-4321-210987654321";

  void SetUp() override {
    WrapperLoop::SetUp();
    if (HasFatalFailure()) return;
    namespace ws = live::wrapper_state;
    const auto launched =
        common::time::now_unix() - std::int64_t{3600} * GetParam().hours_since_launch;
    const auto flat = ws::wrapper_state_path("alpha-psyche");
    fs::create_directories(flat.parent_path());
    // The session was made where this wrapper's turns run.
    ASSERT_TRUE(ws::write_atomic(flat, {old_session_, 1, static_cast<std::uint64_t>(launched),
                                        platform::path_utf8(w::psyche_turn_folder("alpha"))}));
    ScopedEnv successor(common::handoff::WRAPPER_HANDOFF_ENV, "1");
    auto made = w::new_wrapper_state("alpha", 0, 1, "alpha-psyche-1-12-00");
    ASSERT_TRUE(made) << made.error();
    ASSERT_TRUE(made->hydrated_from_handoff);
    made->exe = state_.exe;
    made->orphan_grace = state_.orphan_grace;
    made->turn_backoff = state_.turn_backoff;
    state_ = *made;
  }
};

TEST_P(WrapperRefresh, ASessionOlderThanADayIsLaunchedAfreshOnce) {
  const auto& c = GetParam();
  if (c.launch_fails) write(record_ / "launch-fails", "");
  queue("<EVENT type=\"msg\" from=\"beta\">one</EVENT>\n");
  queue("<EVENT type=\"msg\" from=\"beta\">two</EVENT>\n");
  answer("[[REPLY]]\nok\n[[/REPLY]]\n");
  w::run(state_);

  const int runs = count("runs");
  int launches = 0;
  std::vector<std::string> resumed;
  for (int n = 1; n <= runs; ++n) {
    const auto args = read_text(record_ / ("args." + std::to_string(n)));
    if (args.find("stream-json") != std::string::npos) {
      ++launches;
    } else {
      // The session after "--resume".
      const auto at = args.find("--resume\n");
      resumed.push_back(at == std::string::npos ? args : args.substr(at + 9, kSession.size()));
    }
  }
  const std::string session = c.renewed ? kSession : old_session_;
  EXPECT_EQ(launches, c.launched ? 1 : 0) << log();
  EXPECT_EQ(resumed, (std::vector<std::string>{session, session})) << log();
  EXPECT_EQ(spooled("beta").size(), 2u);
  EXPECT_EQ(log().find("24h daily refresh") != std::string::npos, c.launched) << log();
  auto published = live::wrapper_state::read_wrapper_state("alpha-psyche");
  ASSERT_TRUE(published);
  EXPECT_EQ(published->session_uuid, session);
  // The new session's boot row in Self's session log.
  const auto rows =
      common::session_log::parse_session_lines(read_text(worktree("alpha") / "sessions.log"));
  const bool booted = std::any_of(rows.begin(), rows.end(), [&](const auto& row) {
    return row.session_uuid == kSession && row.trigger == "boot";
  });
  EXPECT_EQ(booted, c.renewed) << read_text(worktree("alpha") / "sessions.log");
}

INSTANTIATE_TEST_SUITE_P(Ages, WrapperRefresh,
                         testing::Values(RefreshCase{"ADayAndAnHour", 25, false, true, true},
                                         RefreshCase{"MostOfADay", 23, false, false, false},
                                         RefreshCase{"AFailedLaunchKeepsTheSession", 25, true, true,
                                                     false}),
                         CaseName());

// ---- hand-off to a newer installed executable ----

TEST(Handoff, TheSuccessorGetsTheConfiguredArguments) {
  w::WrapperState state;
  state.self_id = "alpha";
  state.period = 1200;
  state.gen = 3;
  state.session_name = "alpha-psyche-3-14-30";
  state.next_pulse_override = 60;  // one poll only: never the successor's period
  EXPECT_EQ(w::successor_args(state),
            (std::vector<std::string>{"_psyche-wrapper", "--", "alpha", "1200", "3",
                                      "alpha-psyche-3-14-30"}));
}

TEST(Handoff, TheSuccessorsEnvironmentNamesThisWrapperAsItsPredecessor) {
  // This wrapper is itself a successor: its predecessor's pid must not pass
  // on, or the next successor would be taken for a second wrapper.
  ScopedEnv inherited(live::wrapper_pid::PREDECESSOR_ENV, "1");
  ScopedEnv handoff("ZUT_WRAPPER_HANDOFF", "1");
  const auto env = w::successor_env();
  auto named = [&](const std::string& name) {
    return std::count_if(env.begin(), env.end(), [&](const auto& e) { return e.first == name; });
  };
  EXPECT_EQ(named(live::wrapper_pid::PREDECESSOR_ENV), 1);
  EXPECT_NE(std::find(env.begin(), env.end(),
                      std::pair<std::string, std::string>{live::wrapper_pid::PREDECESSOR_ENV,
                                                          std::to_string(platform::current_pid())}),
            env.end());
  EXPECT_EQ(named("ZUT_WRAPPER_HANDOFF"), 1);
  EXPECT_EQ(env.back(), (std::pair<std::string, std::string>{"ZUT_WRAPPER_HANDOFF", "1"}));
}

// The real wrapper process, with a newer version installed in Claude Code's
// plug-in cache (its manifest in the configuration folder of the fixture).
class WrapperHandoff : public WrapperLoop {
 protected:
  fs::path install_ = tmp_.path() / "claude" / "plugins" / "cache" / "dostra" / "zut" / "99.0.0";
  fs::path target_ = install_ / "bin" / "kez";
  std::optional<platform::Pid> successor_;

  void SetUp() override {
    WrapperLoop::SetUp();
    fs::create_directories(install_ / "bin");
    write(tmp_.path() / "claude" / "plugins" / "installed_plugins.json",
          R"({"version": 2, "plugins": {"zut@dostra": [{"scope": "user", "installPath": ")" +
              platform::path_utf8(install_) + R"(", "version": "99.0.0"}]}})");
  }
  void TearDown() override {
    if (successor_ && platform::is_process_alive(*successor_)) {
      (void)platform::terminate_process(*successor_);
    }
  }
  testenv::RunResult run_wrapper() {
    return testenv::run_kez({"_psyche-wrapper", "--", "alpha", "0", "1", "alpha-psyche-1-12-00"});
  }
};

TEST_F(WrapperHandoff, TheSuccessorTakesTheSessionAndTheOldWrapperLeavesEverythingInService) {
  fs::copy_file(testenv::kez_binary(), target_);
  fs::permissions(target_, fs::perms::owner_all);
  auto old = run_wrapper();
  EXPECT_EQ(old.status, 0) << old.err;
  successor_ = live::wrapper_pid::read_wrapper_pid("alpha");
  ASSERT_TRUE(successor_) << log();
  EXPECT_TRUE(platform::is_process_alive(*successor_));
  EXPECT_TRUE(nested_ready());
  EXPECT_TRUE(fs::exists(common::kezery::ready_file("alpha-psyche")));
  const auto text = log();
  const std::vector<std::string> order = {
      "handoff_hydrated=false",
      "HANDOFF wrapper: new target=" + platform::path_utf8(target_),
      "wrapper started gen=1 session=alpha-psyche-1-12-00 handoff_hydrated=true",
      "HANDOFF: skipping init_session, rehydrated from wrapper-state.json",
  };
  std::size_t at = 0;
  for (const auto& line : order) {
    at = text.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << text;
  }
  EXPECT_NE(text.find("HANDOFF wrapper: new pid=" + std::to_string(*successor_) + ", exiting"),
            std::string::npos);
  EXPECT_EQ(count("runs"), 1);  // the first wrapper's launch; the successor resumes it
  auto published = live::wrapper_state::read_wrapper_state("alpha-psyche");
  ASSERT_TRUE(published);
  EXPECT_EQ(published->session_uuid, kSession);
  EXPECT_EQ(published->gen, 1u);

  // The successor serves the Psyche: a signoff reaches its final turn.
  common::delivery::deliver_body_anonymous(
      "alpha-psyche",
      "<EVENT type=\"init_signoff\" timestamp=\"t\">Signoff initiated by Self</EVENT>");
  for (int i = 0; i < 600 && platform::is_process_alive(*successor_); ++i) usleep(100000);
  EXPECT_FALSE(platform::is_process_alive(*successor_));
  EXPECT_EQ(count("runs"), 2);
  EXPECT_NE(read_text(record_ / "args.2").find(kSession), std::string::npos);
  EXPECT_FALSE(nested_ready());
}

TEST_F(WrapperHandoff, ASuccessorThatDiesAtStartLeavesTheOldWrapperRunning) {
  testenv::write_script(target_, "#!/bin/sh\nexit 1\n");
  auto old = run_wrapper();
  EXPECT_EQ(old.status, 0) << old.err;
  const auto text = log();
  EXPECT_NE(text.find("ended before it took over"), std::string::npos) << text;
  EXPECT_NE(text.find("HANDOFF wrapper: spawn failed, continuing as self"), std::string::npos);
  // It went on polling (each poll deferring to the broken successor) until
  // its own loop ended and cleaned up.
  EXPECT_NE(text.find("poll iteration 3 starting"), std::string::npos);
  EXPECT_NE(text.find("safety backstop"), std::string::npos);
  EXPECT_EQ(text.find("handoff_hydrated=true"), std::string::npos);
  EXPECT_FALSE(live::wrapper_pid::read_wrapper_pid("alpha"));
  EXPECT_FALSE(nested_ready());
}

// The loop's answer to whom a REPLY goes.
TEST(ReplyTarget, SenderOrSelf) {
  w::WrapperState state;
  state.self_id = "alpha";
  state.psyche_id = "alpha-psyche";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<EVENT type=\"msg\" from=\"beta\">hi</EVENT>", "beta"},
      {"<EVENT type=\"msg\" from=\"\">hi</EVENT>", "alpha"},
      {"<EVENT type=\"commune\" timestamp=\"t\">c</EVENT>", "alpha"},
      {"PULSE_TRIGGER alpha-psyche", "alpha"},
      // An echo-commune brief comes from the Psyche's own id: answering it
      // there would feed the Psyche its own words.
      {"<EVENT type=\"echo_commune\" from=\"alpha-psyche\">brief</EVENT>", "alpha"},
      {"<EVENT type=\"msg\" from=\"alpha-psyche\">x</EVENT>", "alpha"},
  };
  for (const auto& [msg, target] : cases) EXPECT_EQ(w::reply_target(state, msg), target) << msg;
}

TEST(Markers, ParsesBlocksInOrder) {
  using M = std::vector<w::Marker>;
  const std::vector<std::pair<std::string, M>> cases = {
      {"", {}},
      {"just prose", {}},
      {"[[REPLY]]\nhi\n[[/REPLY]]", {{"REPLY", "hi"}}},
      {"a\n  [[REPLY]]  \r\n line one\r\n\n line two \n[[/REPLY]]\nb\n[[NOTIFY]]\nn\n[[/NOTIFY]]",
       {{"REPLY", "line one\n\n line two"}, {"NOTIFY", "n"}}},
      // The closer must name the same type; an unclosed block runs to the end.
      {"[[REPLY]]\nx\n[[/NOTIFY]]\ny", {{"REPLY", "x\n[[/NOTIFY]]\ny"}}},
      {"[[NOTE_TO_X]]\nz\n[[/NOTE_TO_X]]", {{"NOTE_TO_X", "z"}}},
      {"[[REPLY]]\n   \n[[/REPLY]]", {}},
      {"[[reply]]\nlower\n[[/reply]]", {}},
      {"inline [[REPLY]] not a block", {}},
  };
  for (const auto& [reply, expected] : cases) EXPECT_EQ(w::parse_markers(reply), expected) << reply;
}

TEST(Cadence, DecisionByAgeAndWindow) {
  using K = w::EchoFireDecision::Kind;
  using std::chrono::seconds;
  struct Case {
    bool present;
    std::optional<seconds> age;
    seconds window;
    K kind;
    seconds remaining;
  };
  const std::vector<Case> cases = {
      {false, std::nullopt, seconds(900), K::SkipNoSentinel, seconds(0)},
      {false, seconds(5000), seconds(900), K::SkipNoSentinel, seconds(0)},
      {true, std::nullopt, seconds(900), K::Fire, seconds(0)},
      {true, seconds(900), seconds(900), K::Fire, seconds(0)},
      {true, seconds::max(), seconds(900), K::Fire, seconds(0)},
      {true, seconds(0), seconds(0), K::Fire, seconds(0)},
      {true, seconds(899), seconds(900), K::SkipSentinelFresh, seconds(1)},
      {true, seconds(0), seconds(900), K::SkipSentinelFresh, seconds(900)},
  };
  for (const auto& c : cases) {
    auto d = w::echo_fire_decision_for_age(c.present, c.age, c.window);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.remaining, c.remaining);
  }
  EXPECT_EQ(w::cadence_override_seconds(seconds(60)), 60u);    // 14 minutes old
  EXPECT_EQ(w::cadence_override_seconds(seconds(300)), 300u);  // 10 minutes old
  EXPECT_EQ(w::cadence_override_seconds(seconds(1)), 60u);     // 899 s old
}

TEST(Cadence, InnerArguments) {
  EXPECT_EQ(w::build_inner_argv("uuid-c", "self-c", "psyche-c", false, false),
            (std::vector<std::string>{"_echo-commune", "--", "uuid-c", "self-c", "psyche-c"}));
  EXPECT_EQ(w::build_inner_argv("uuid-f", "-f", "-f-psyche", true, true),
            (std::vector<std::string>{"_echo-commune", "--force", "--forward-to-self", "--",
                                      "uuid-f", "-f", "-f-psyche"}));
}

TEST_F(WrapperLoop, ACadenceFiringRemovesTheSentinelSoItFiresOnce) {
  const auto sentinel = w::cadence_sentinel_path(state_);
  write(sentinel, "");
  EXPECT_EQ(w::echo_fire_decision(sentinel, std::chrono::seconds(900)).kind,
            w::EchoFireDecision::Kind::SkipSentinelFresh);
  w::fire_echo_commune_if_due(state_);
  ASSERT_TRUE(state_.next_pulse_override);
  EXPECT_GE(*state_.next_pulse_override, 60u);
  EXPECT_LE(*state_.next_pulse_override, 900u);
  EXPECT_TRUE(fs::exists(sentinel));

  state_.next_pulse_override.reset();
  w::fire_echo_commune_if_due(state_, std::chrono::seconds(0));
  EXPECT_FALSE(fs::exists(sentinel));
  // The sentinel is the run's claim until the run settles it (this fake
  // never does): an idle notice meanwhile makes a new sentinel, which waits.
  const auto claim = live::echo_commune::cadence_claim_path("alpha-psyche");
  EXPECT_TRUE(fs::exists(claim));
  write(sentinel, "");
  w::fire_echo_commune_if_due(state_, std::chrono::seconds(0));
  EXPECT_TRUE(fs::exists(sentinel));
  EXPECT_NE(log().find("cadence due, but the run it fired last is still under way"),
            std::string::npos)
      << log();
  EXPECT_FALSE(state_.next_pulse_override);
  int fired = 0;
  for (int i = 0; i < 600; ++i) {
    fired = 0;
    for (const auto& entry : fs::directory_iterator(record_)) {
      if (platform::file_name_utf8(entry.path()).starts_with("echo.")) {
        ++fired;
        EXPECT_EQ(read_text(entry.path()),
                  "_echo-commune\n--\n" + kSelfSession + "\nalpha\nalpha-psyche\n");
      }
    }
    if (fired > 0) break;
    usleep(100000);
  }
  EXPECT_EQ(fired, 1);
}

// ---- drop files ----

class WrapperDrops : public WrapperLoop {
 protected:
  void SetUp() override {
    WrapperLoop::SetUp();
    state_.session_uuid = kSession;
  }
  fs::path drop(const std::string& kind, const std::string& body) {
    auto file = drop_file("alpha", kind);
    fs::create_directories(file.parent_path());
    write(file, body);
    return file;
  }
  std::string live_context() { return read_text(worktree("alpha") / "live_context.md"); }
};

TEST_F(WrapperDrops, ACommuneIsConsumedAfterStatusZeroAndKeptAfterAFailure) {
  const auto file = drop("commune", "<live-context>commune-marker</live-context>");
  answer("ok", 1);
  EXPECT_EQ(w::process_file_drop(state_, "commune", platform::path_utf8(file)),
            w::FileDropOutcome::Continue);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_NE(log().find("exit=1 (will retry on next consume)"), std::string::npos);
  // Routed before the Psyche saw it, whatever the turn did.
  EXPECT_NE(live_context().find("commune-marker"), std::string::npos);
  EXPECT_NE(read_text(record_ / "stdin.1").find("commune-marker"), std::string::npos);

  answer("ok", 0);
  EXPECT_EQ(w::process_file_drop(state_, "commune", platform::path_utf8(file)),
            w::FileDropOutcome::Continue);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_NE(log().find("(deleted)"), std::string::npos);
  // A late notice for the same drop finds it gone and runs nothing.
  EXPECT_EQ(w::process_file_drop(state_, "commune", platform::path_utf8(file)),
            w::FileDropOutcome::Continue);
  EXPECT_EQ(count("runs"), 2);
  EXPECT_NE(log().find("(file gone)"), std::string::npos);
}

TEST_F(WrapperDrops, ASignoffSavesItsFinalCommuneEvenWhenTheFinalTurnFailsAndKeepsTheFile) {
  const auto file = drop("signoff", "final-words-marker");
  answer("", 1);
  EXPECT_EQ(w::process_file_drop(state_, "signoff", platform::path_utf8(file)),
            w::FileDropOutcome::BreakLoop);
  EXPECT_NE(live_context().find("final-words-marker"), std::string::npos);
  EXPECT_TRUE(fs::exists(file));

  answer("saved", 0);
  EXPECT_EQ(w::process_file_drop(state_, "signoff", platform::path_utf8(file)),
            w::FileDropOutcome::BreakLoop);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_NE(read_text(record_ / "stdin.2").find("init_signoff"), std::string::npos);
}

TEST_F(WrapperDrops, OnlySelfsOwnDropFileIsActedOn) {
  const auto own = drop("commune", "own");
  const auto outside = tmp_.path() / "elsewhere" / ".claude" / "alpha-commune.md";
  fs::create_directories(outside.parent_path());
  write(outside, "outside");
  const auto other = repo_ / ".claude" / "beta-commune.md";
  write(other, "other");
  // The drop name itself a link to a file elsewhere.
  fs::create_symlink(outside, repo_ / ".claude" / "alpha-signoff.md");
  fs::create_directories(repo_ / "sub");
  // The project's own drop folder reached through a link is the same file.
  const auto link_dir = tmp_.path() / "linked";
  fs::create_directories(link_dir);
  fs::create_directory_symlink(repo_ / ".claude", link_dir / ".claude");
  const std::vector<std::pair<std::string, fs::path>> refused = {
      {"commune", outside},
      {"commune", other},
      {"signoff", repo_ / ".claude" / "alpha-signoff.md"},
      {"signoff", own},
      {"commune", fs::path("relative/.claude/alpha-commune.md")},
  };
  for (const auto& [kind, path] : refused) {
    EXPECT_FALSE(w::is_self_drop_path("alpha", kind, path)) << kind << " " << path;
  }
  EXPECT_TRUE(w::is_self_drop_path("alpha", "commune", own));
  EXPECT_TRUE(w::is_self_drop_path("alpha", "commune",
                                   repo_ / "sub" / ".." / ".claude" / "alpha-commune.md"));
  EXPECT_TRUE(w::is_self_drop_path("alpha", "commune", link_dir / ".claude" / "alpha-commune.md"));
  answer("ok", 0);
  EXPECT_EQ(w::process_file_drop(state_, "commune", platform::path_utf8(outside)),
            w::FileDropOutcome::Continue);
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(count("runs"), 0);
  EXPECT_NE(log().find("[FILE-DROP] refused"), std::string::npos);
}

// A project whose .claude is a link to a folder elsewhere has no drop
// folder: a file there is refused, left in place, and never reaches the store.
TEST_F(WrapperDrops, ADropInALinkedClaudeFolderIsRefused) {
  const auto elsewhere = tmp_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  write(elsewhere / "alpha-commune.md", "<live-context>linked-marker</live-context>");
  fs::create_directory_symlink(elsewhere, repo_ / ".claude");
  const auto file = repo_ / ".claude" / "alpha-commune.md";
  EXPECT_FALSE(w::is_self_drop_path("alpha", "commune", file));
  answer("ok", 0);
  EXPECT_EQ(w::process_file_drop(state_, "commune", platform::path_utf8(file)),
            w::FileDropOutcome::Continue);
  EXPECT_EQ(count("runs"), 0);
  EXPECT_TRUE(fs::exists(elsewhere / "alpha-commune.md"));
  EXPECT_NE(log().find("[FILE-DROP] refused"), std::string::npos);
  EXPECT_EQ(live_context().find("linked-marker"), std::string::npos);
}

// A drop longer than the longest message is not read whole nor sent: it is
// refused with a line that says why, and stays for its writer to mend.
TEST_F(WrapperDrops, ADropLongerThanTheLongestMessageIsRefusedAndKept) {
  const auto file = drop("commune", "");
  fs::resize_file(file, kez::poll_support::max_drop_bytes() + 1);
  answer("ok", 0);
  EXPECT_EQ(w::process_file_drop(state_, "commune", platform::path_utf8(file)),
            w::FileDropOutcome::Continue);
  EXPECT_EQ(count("runs"), 0);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_NE(
      log().find("[FILE-DROP] refused kind=commune path=" + platform::path_utf8(file) +
                 ": longer than " + std::to_string(kez::poll_support::max_drop_bytes()) + " bytes"),
      std::string::npos)
      << log();
  EXPECT_EQ(log().find("(deleted)"), std::string::npos);
}

TEST_F(WrapperLoop, ASignoffDropFromSelfEndsTheLoop) {
  const auto file = drop_file("alpha", "signoff");
  fs::create_directories(file.parent_path());
  write(file, "bye");
  queue("<EVENT type=\"file_drop\" kind=\"signoff\" path=\"" + platform::path_utf8(file) +
        "\" from=\"alpha\"></EVENT>");
  queue("<EVENT type=\"msg\" from=\"beta\">never read</EVENT>");
  answer("saved", 0);
  w::run(state_);
  EXPECT_EQ(count("polls"), 1);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_NE(log().find("file_drop signoff teardown \u2014 breaking inner-poll loop"),
            std::string::npos);
}

}  // namespace
