// Cleaning up after a session: `cleanup-session` run as the built binary on
// perches of every role, and against a real listener of the session beside a
// stranger's process that a record names.

#include "kez/cleanup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "common/msg/registry.hpp"
#include "common/msg/session_cache.hpp"
#include "support/kez_home.hpp"
#include "support/process_wait.hpp"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

const std::string kSession = "5a1b2c3d-0000-4000-8000-00000000abcd";

std::string cleaned(const std::string& name) {
  return "\u2716 CLEANED:" + name + " (session cleanup)";
}

Lines sorted(Lines lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The lines of standard error in any order: the file system lists perches so.
Lines sorted_lines(const std::string& text) {
  Lines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return sorted(std::move(lines));
}

// A compact record of `state` naming `session`.
std::string record(const std::string& id, const std::string& state, const std::string& pid_json,
                   const std::string& session, const std::string& extra = "") {
  return R"({"kez_id":")" + id + R"(","started":"2026-01-01 00:00:00 PST","mode":"listen","pid":)" +
         pid_json + R"(,"session_id":")" + session + R"(","state":")" + state + "\"" + extra + "}";
}

class CleanupSession : public testenv::KezHome {
 protected:
  fs::path session_perch(const fs::path& rel, const std::string& state, const std::string& pid_json,
                         const std::string& session = kSession, const std::string& extra = "") {
    return perch(rel, record(rel.filename().string(), state, pid_json, session, extra), true);
  }

  testenv::RunResult cleanup(const std::vector<std::string>& args,
                             std::optional<std::string> env_session = std::nullopt) {
    auto o = options();
    o.env["KEZ_SESSION_ID"] = std::move(env_session);
    std::vector<std::string> argv = {"cleanup-session"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testenv::run_kez(argv, o);
  }

  bool ready(const fs::path& perch) { return fs::exists(perch / "ready"); }
};

TEST_F(CleanupSession, EachRoleOfTheSession) {
  const auto self = session_perch("alpha", "live", R"("BUSY")");
  testenv::write_file(self / "inbox" / "m.msg", "queued");
  const auto nested_psyche = session_perch("alpha/nested/alpha-psyche", "psyche", R"("BUSY")");
  const auto flat_psyche = session_perch("alpha-psyche", "psyche", R"("BUSY")");
  // A worker lives through its Claude Code process: here the test itself,
  // which must survive the clean-up as every process that is no listener.
  const auto worker = session_perch("alpha/nested/alpha-w1", "working", "0", kSession,
                                    R"(,"parent_pid":)" + testenv::live_pid());
  const auto capsule = session_perch("cap", "capsule", R"("BUSY")");
  const auto own = session_perch("mine", "listener", testenv::live_pid());
  const auto init = session_perch("init", "listener", "1");
  const auto prefix = session_perch("longer", "listener", R"("BUSY")", kSession + "0");
  const auto other = session_perch("other", "listener", R"("BUSY")", "another-session");
  const auto blank = perch("blank",
                           R"({"kez_id":"blank","started":"x","mode":"listen","pid":"BUSY",)"
                           R"("session_id": ")" +
                               kSession + R"(","state":"listener"})",
                           true);
  // Names the session but is no record: perhaps one caught while rewritten.
  const auto torn =
      perch("torn", R"({"kez_id":"torn","session_id":")" + kSession + R"(","sta)", true);
  testenv::write_file(kezery_ / common::session_cache::kFileName, "session=x alpha\n");

  auto r = cleanup({kSession});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string torn_warning =
      "WARNING: cleanup-session: the record of torn names the session but does not read as a "
      "perch record; left in place";
  EXPECT_EQ(sorted_lines(r.err), sorted({torn_warning, cleaned("alpha"), cleaned("alpha-w1"),
                                         cleaned("cap"), cleaned("init"), cleaned("mine")}));

  for (const auto& stopped : {self, capsule, own, init}) {
    EXPECT_FALSE(ready(stopped)) << stopped;
    EXPECT_TRUE(fs::exists(stopped / "info.json")) << stopped;
  }
  EXPECT_FALSE(fs::exists(self / "inbox" / "m.msg"));
  EXPECT_FALSE(fs::exists(worker));
  EXPECT_TRUE(fs::exists(kezery_ / "alpha" / "nested"));
  for (const auto& kept : {nested_psyche, flat_psyche, prefix, other, blank, torn}) {
    EXPECT_TRUE(ready(kept)) << kept;
  }
  EXPECT_FALSE(fs::exists(kezery_ / common::session_cache::kFileName));

  // A soft-stopped perch keeps the session in its record: a second run
  // reports it again.
  r = cleanup({kSession});
  EXPECT_EQ(sorted_lines(r.err), sorted({torn_warning, cleaned("alpha"), cleaned("cap"),
                                         cleaned("init"), cleaned("mine")}));
}

TEST_F(CleanupSession, WhereTheSessionIdComesFrom) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    Lines lines;
  };
  const std::vector<Case> cases = {
      {{}, kSession, {cleaned("alpha")}},
      {{"sess-B"}, kSession, {cleaned("beta")}},
      {{kSession}, std::nullopt, {cleaned("alpha")}},
      // Nothing to go by matches nothing, and so does an empty id: records
      // that name no session are no one session's.
      {{}, std::nullopt, {}},
      {{""}, kSession, {}},
      {{}, "", {}},
  };
  for (const auto& c : cases) {
    const auto alpha = session_perch("alpha", "listener", R"("BUSY")");
    const auto beta = session_perch("beta", "listener", R"("BUSY")", "sess-B");
    const auto none = session_perch("none", "listener", R"("BUSY")", "");
    testenv::write_file(kezery_ / common::session_cache::kFileName, "session=x alpha\n");
    auto r = cleanup(c.args, c.env);
    const std::string what =
        (c.args.empty() ? "(none)" : c.args[0]) + " / " + c.env.value_or("(unset)");
    EXPECT_EQ(r.status, 0) << what << r.err;
    EXPECT_EQ(sorted_lines(r.err), c.lines) << what;
    EXPECT_TRUE(ready(none)) << what;
    EXPECT_FALSE(fs::exists(kezery_ / common::session_cache::kFileName)) << what;
    fs::remove_all(alpha);
    fs::remove_all(beta);
    fs::remove_all(none);
  }
}

TEST_F(CleanupSession, EndsTheSessionsListenerAndNoStranger) {
  auto listener = testenv::start_kez(
      {"poll", "alpha", "listen", "--setup", "--session-id", kSession, "--timeout", "100"},
      options());
  ASSERT_TRUE(listener->wait_for_err("READY:alpha")) << listener->finish().err;
  ASSERT_TRUE(common::registry::lookup_address("alpha", kezery_));
  // A stranger's process whose id a stale record of the session names.
  testenv::Background stranger(testenv::program_on_path("sleep"), {"600"});
  const auto beta = session_perch("beta", "listener", std::to_string(stranger.pid()));

  auto r = cleanup({kSession});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sorted_lines(r.err), sorted({cleaned("alpha"), cleaned("beta")}));
  // Asked to end, the listener ended by itself and gave up its row.
  auto end = listener->finish();
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_EQ(common::registry::lookup_address("alpha", kezery_), std::nullopt);
  EXPECT_FALSE(ready(kezery_ / "alpha"));
  EXPECT_TRUE(platform::is_process_alive(static_cast<platform::Pid>(stranger.pid())));
  EXPECT_FALSE(ready(beta));
}

TEST(CleanupMatch, TheWholeSessionValueOnly) {
  const std::string rec = R"({"kez_id":"a","pid":1,"session_id":"abc","state":"live"})";
  struct Case {
    std::string id;
    bool match;
  };
  for (const auto& c : std::vector<Case>{{"abc", true},
                                         {"ab", false},
                                         {"abcd", false},
                                         {"", false},
                                         {"abc\",\"state\":\"live", false},
                                         {"\xff", false}}) {
    EXPECT_EQ(kez::cleanup::names_session(rec, c.id), c.match) << c.id;
  }
  EXPECT_FALSE(kez::cleanup::names_session(R"({"session_id": "abc"})", "abc"));
  EXPECT_TRUE(kez::cleanup::names_session(R"({"session_id":"a\"b"})", "a\"b"));
}

}  // namespace
