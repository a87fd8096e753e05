// Cleaning up after a session: `cleanup-session` run as the built binary on
// perches of every role, and against a real listener of the session beside a
// stranger's process that a record names.

#include "kez/cleanup.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <functional>
#include <sstream>

#include "common/msg/registry.hpp"
#include "common/msg/session_cache.hpp"
#include "platform/path_text.hpp"
#include "support/kez_home.hpp"
#include "support/process_wait.hpp"
#include "support/stand_in.hpp"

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
    return perch(rel, record(platform::file_name_utf8(rel), state, pid_json, session, extra), true);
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
  testenv::Background stranger(KEZ_TEST_SLEEPER, {});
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

// The SessionEnd hook as Claude Code runs it: the plug-in's command line in a
// shell under a fake `claude`, the hook input on standard input. A clear
// turns the session into the next one in the same client process, whose
// SessionStart re-attaches the perch that process owns; every other end, and
// every input that says nothing sound, ends the session's perches as before.
class SessionEndHook : public CleanupSession {
 protected:
  fs::path input_ = tmp_.path() / "input.json";
  fs::path claude_;

  void SetUp() override {
    // Once told to go, the fake runs a shell, which runs the hook on the
    // input file as it stands and says how it ended.
    claude_ = testenv::install_fake(tmp_.path(), "claude", "wait-for {env:HOOK_GO}\nrun shell\n");
    testenv::install_fake(
        tmp_.path(), "shell",
        "run-from {env:HOOK_INPUT} {env:HOOK_EXE} cleanup-session {env:CLAUDE_CODE_SESSION_ID}\n"
        "err status={status}\n");
  }

  // Runs the hook; `lay` makes the perches once the fake claude's pid is known.
  testenv::RunResult end_session(const std::function<void(const std::string&)>& lay) {
    fs::remove(tmp_.path() / "go");
    auto o = options();
    o.env["KEZ_SESSION_ID"] = std::nullopt;
    o.env["CLAUDE_CODE_SESSION_ID"] = kSession;
    o.env["HOOK_GO"] = platform::path_utf8(tmp_.path() / "go");
    o.env["HOOK_INPUT"] = platform::path_utf8(input_);
    o.env["HOOK_EXE"] = platform::path_utf8(testenv::kez_binary());
    testenv::Background claude(claude_, {}, o);
    lay(std::to_string(claude.pid()));
    testenv::write_file(tmp_.path() / "go", "");
    auto r = claude.finish(testenv::kRunHangMs);
    EXPECT_NE(r.err.find("status=0\n"), std::string::npos) << r.err;
    return r;
  }

  // The perches of one session: its own live perch and a listener, both of
  // the client process; a sub-agent's worker; its Psyche; and a listener that
  // names the session but belongs to another process.
  std::function<void(const std::string&)> session_perches() {
    return [this](const std::string& claude) {
      const std::string owned = R"(,"parent_pid":)" + claude;
      session_perch("cove", "live", R"("BUSY")", kSession, owned);
      session_perch("ear", "listener", R"("BUSY")", kSession, owned);
      session_perch("cove/nested/cove-w1", "working", "0", kSession, owned);
      session_perch("cove/nested/cove-psyche", "psyche", R"("BUSY")", kSession, owned);
      session_perch("stray", "listener", R"("BUSY")", kSession, R"(,"parent_pid":1)");
    };
  }

  std::string end_input(const std::string& reason_json) {
    return R"({"session_id":")" + kSession + R"(","transcript_path":"/t.jsonl","cwd":"/w",)" +
           R"("prompt_id":"p1","hook_event_name":"SessionEnd","reason":)" + reason_json + "}";
  }
};

TEST_F(SessionEndHook, AClearKeepsThePerchTheNextSessionTakesOver) {
  struct Case {
    std::string what;
    std::string input;
    bool goes_on;
  };
  const std::vector<Case> cases = {
      {"clear", end_input(R"("clear")"), true},
      {"compact", end_input(R"("compact")"), true},
      {"exit", end_input(R"("prompt_input_exit")"), false},
      {"other", end_input(R"("other")"), false},
      {"logout", end_input(R"("logout")"), false},
      {"a reason of another spelling", end_input(R"("Clear")"), false},
      {"a reason that is no text", end_input("1"), false},
      {"no reason", end_input("null"), false},
      {"no input", "", false},
      {"not JSON", "clear", false},
      {"cut short", end_input(R"("clear")").substr(0, 60), false},
      {"the reason twice", end_input(R"("other","reason":"clear")"), false},
      {"another event's input",
       R"({"session_id":")" + kSession + R"(","hook_event_name":"Stop","reason":"clear"})", false},
  };
  for (const auto& c : cases) {
    testenv::write_file(input_, c.input);
    auto r = end_session(session_perches());
    EXPECT_NE(r.err.find(cleaned("cove-w1")), std::string::npos) << c.what << r.err;
    EXPECT_NE(r.err.find(cleaned("stray")), std::string::npos) << c.what << r.err;
    EXPECT_EQ(ready(kezery_ / "cove"), c.goes_on) << c.what << r.err;
    EXPECT_EQ(ready(kezery_ / "ear"), c.goes_on) << c.what;
    EXPECT_EQ(r.err.find(cleaned("cove")) == std::string::npos, c.goes_on) << c.what << r.err;
    EXPECT_FALSE(ready(kezery_ / "stray")) << c.what;
    EXPECT_FALSE(fs::exists(kezery_ / "cove" / "nested" / "cove-w1")) << c.what;
    EXPECT_TRUE(ready(kezery_ / "cove" / "nested" / "cove-psyche")) << c.what;
    fs::remove_all(kezery_ / "cove");
    fs::remove_all(kezery_ / "ear");
    fs::remove_all(kezery_ / "stray");
  }
}

// Standard input that stays open and says nothing is no hook input: the run
// goes on as one from a shell and ends the session's perches. (POSIX only:
// the open input is a named pipe in a folder, which Windows has not.)
#ifndef _WIN32
TEST_F(SessionEndHook, AnOpenSilentInputIsNoInput) {
  fs::remove(input_);
  ASSERT_EQ(::mkfifo(input_.c_str(), 0600), 0);
  // Held open for writing here, so the hook's reader never sees its end.
  const int writer = ::open(input_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  auto r = end_session(session_perches());
  ::close(writer);
  EXPECT_FALSE(ready(kezery_ / "cove")) << r.err;
  EXPECT_FALSE(ready(kezery_ / "ear")) << r.err;
  EXPECT_NE(r.err.find(cleaned("cove")), std::string::npos) << r.err;
}
#endif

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
