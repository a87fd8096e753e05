// The SessionStart hook of the plug-in through the built binary, run by a
// fake `claude` (with a fake shell between the two, as Claude Code runs hooks), so
// that the hook finds that process as the owner of its perches.

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <functional>
#include <map>

#include "common/base/json.hpp"
#include "common/base/version.hpp"
#include "common/home/kezery.hpp"
#include "common/home/perch_pid.hpp"
#include "common/msg/spool.hpp"
#include "common/tracked/tracked.hpp"
#include "platform/path_text.hpp"
#include "platform/user_dirs.hpp"
#include "support/perch_home.hpp"
#include "support/stand_in.hpp"

namespace {

namespace fs = std::filesystem;
using testenv::perch_record;
using testenv::write_file;

const std::string kPrior = "12345678-1234-1234-1234-123456789012";
const std::string kNew = "6f1d2c1e-3b7a-4c55-9d7e-0a1b2c3d4e5f";

std::string input_of(const std::string& session, const std::string& source,
                     const std::string& extra = "") {
  return R"({"session_id":")" + session + R"(","transcript_path":"/t.jsonl","cwd":"/w",)" +
         R"("hook_event_name":"SessionStart","source":")" + source + "\"" + extra + "}";
}

// The context of the hook's one answer line; nothing when it printed none.
std::optional<std::string> context_of(const std::string& out) {
  if (out.empty()) return std::nullopt;
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "more than one line: " << out;
  auto answer = common::json::parse(out);
  if (!answer) {
    ADD_FAILURE() << "not JSON: " << out;
    return std::nullopt;
  }
  EXPECT_EQ((*answer)["hookSpecificOutput"]["hookEventName"], "SessionStart");
  return (*answer)["hookSpecificOutput"]["additionalContext"].get<std::string>();
}

class SessionStartHook : public testenv::PerchHome {
 protected:
  fs::path env_file_ = tmp_.path() / "session-env" / "sessionstart-hook-0.sh";
  fs::path user_ = tmp_.path() / "user";
  fs::path work_ = tmp_.path() / "work";
  fs::path exe_ = testenv::kez_binary();
  std::string command_ = "plugin-session-start";
  std::map<std::string, std::optional<std::string>> env_;
  // Called with the fake claude's pid before the hook runs.
  std::function<void(const std::string&)> before_ = [](const std::string&) {};
  fs::path claude_;

  void SetUp() override {
    fs::create_directories(env_file_.parent_path());
    fs::create_directories(user_);
    fs::create_directories(work_);
    // Once told to go, the fake runs a shell, which runs the hook and says
    // how it ended.
    claude_ = testenv::install_fake(tmp_.path(), "claude", "wait-for {env:HOOK_GO}\nrun shell\n");
    testenv::install_fake(tmp_.path(), "shell",
                          "run-fed {env:HOOK_INPUT} {env:HOOK_EXE} {env:HOOK_COMMAND}\n"
                          "err status={status}\n");
  }

  // The owner field of a perch record for the fake claude `pid`.
  static std::string owned_by(const std::string& pid) { return ",\"parent_pid\":" + pid; }

  testenv::RunResult hook(const std::string& input) {
    write_file(tmp_.path() / "input.json", input);
    fs::remove(tmp_.path() / "go");
    testenv::RunOptions o;
    o.cwd = work_;
    o.env = {{"ZUT_HOME", platform::path_utf8(home_path_)},
             {"HOME", platform::path_utf8(user_)},
             {"USERPROFILE", std::nullopt},
             {"CLAUDE_ENV_FILE", platform::path_utf8(env_file_)},
             {"CLAUDE_CONFIG_DIR", platform::path_utf8(tmp_.path() / "claude-config")},
             {"GIT_CONFIG_GLOBAL", "/dev/null"},
             {"GIT_CONFIG_NOSYSTEM", "1"},
             {"KEZ_UNDER_WRAPPER", std::nullopt},
             {"KEZ_SESSION_ID", std::nullopt},
             {"KEZ_HANDOFF_CHILD", std::nullopt},
             {"ZUT_TRAMPOLINE_GUARD", std::nullopt},
             {"KEZ_ECHO_COMMUNE", std::nullopt},
             {"KEZ_SKIP_RESUME", std::nullopt},
             {"CLAUDE_CODE_TEAM_NAME", std::nullopt},
             {"HOOK_GO", platform::path_utf8(tmp_.path() / "go")},
             {"HOOK_INPUT", platform::path_utf8(tmp_.path() / "input.json")},
             {"HOOK_EXE", platform::path_utf8(exe_)},
             {"HOOK_COMMAND", command_}};
    // The user's own folder, where the settings file lies: USERPROFILE on
    // Windows, HOME elsewhere (where USERPROFILE, which the hook asks first,
    // stays unset).
    o.env[std::string(platform::user_profile_variable())] = platform::path_utf8(user_);
    for (const auto& [k, v] : env_) o.env[k] = v;
    testenv::Background claude(claude_, {}, o);
    before_(std::to_string(claude.pid()));
    write_file(tmp_.path() / "go", "");
    auto r = claude.finish(testenv::kRunHangMs);
    // The hook's own status, which the fake passes on.
    EXPECT_NE(r.err.find("status=0\n"), std::string::npos) << r.err;
    return r;
  }
  // Claude Code's configuration folder, as the hook is given it.
  fs::path config_ = tmp_.path() / "claude-config";
  // Claude Code's manifest, naming `folder` as the plug-in's install, of the
  // version the folder is named by.
  void installed(const fs::path& folder) {
    write_file(config_ / "plugins" / "installed_plugins.json",
               R"({"version": 2, "plugins": {"zut@dostra": [{"installPath": ")" +
                   common::kezery::to_forward_slash(folder) + R"(", "version": ")" +
                   platform::file_name_utf8(folder) + R"("}]}})");
  }
  // The configuration folder and everything in it writable by its owner
  // only, as Claude Code leaves them, whatever this process's umask.
  void settle() {
    if (!testenv::kPosixModes) return;
    constexpr fs::perms kOthersWrite = fs::perms::group_write | fs::perms::others_write;
    fs::permissions(config_, kOthersWrite, fs::perm_options::remove);
    for (const auto& entry : fs::recursive_directory_iterator(config_)) {
      if (entry.is_symlink()) continue;
      fs::permissions(entry.path(), kOthersWrite, fs::perm_options::remove);
    }
  }
  std::string env_text() { return testenv::read_text(env_file_); }
  std::string record(const std::string& id) {
    return testenv::read_text(kezery_ / id / "info.json");
  }
  std::string session_of(const std::string& id) {
    auto info = common::types::read_info_at(kezery_ / id);
    return info ? info->session_id : "(no record)";
  }
  // A perch of the fake claude, in `state`, with `session` recorded.
  void own_perch(const std::string& id, const std::string& state, const std::string& pid_json,
                 const std::string& session, bool ready = true) {
    before_ = [=, this](const std::string& claude) {
      std::string r = perch_record(id, state, pid_json, owned_by(claude));
      r.replace(r.find("\"s1\""), 4, "\"" + session + "\"");
      perch(id, r, ready);
    };
  }
  std::vector<common::spool::SpoolRow> inbox(const std::string& id) {
    if (!fs::exists(kezery_ / id / "spool.db")) return {};
    return common::spool::peek_all(id, kezery_).value();
  }
};

// After the backfill, the older version folder holds the newer bytes in
// place of the running executable (which on Windows was moved aside, since
// the file of a running program can be renamed there but not replaced), and
// neither copy failed.
void expect_backfilled(const testenv::RunResult& r, const fs::path& running,
                       const std::string& newer_bytes) {
  EXPECT_EQ(r.err.find("backfill"), std::string::npos) << r.err;
  EXPECT_TRUE(testenv::read_text(running) == newer_bytes);
}

// What the backfills moved aside beside the executable.
std::size_t moved_aside(const fs::path& exe) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(exe.parent_path())) {
    n += platform::file_name_utf8(entry.path()).starts_with(platform::file_name_utf8(exe) + ".");
  }
  return n;
}

// Whether this process runs as root, which may give a file to another owner.
bool as_root() {
#ifdef _WIN32
  return false;
#else
  return ::geteuid() == 0;
#endif
}

// Gives the entry `p` itself to an owner that is neither this user nor root
// (no account of that number needs to exist).
void give_away(const fs::path& p) {
#ifdef _WIN32
  FAIL() << "no owner to give " << p << " to here";
#else
  ASSERT_EQ(::lchown(p.c_str(), 54321, 54321), 0) << p;
#endif
}

std::string exports_for(const std::string& exe) {
  return "export KEZ=\"" + exe + "\"\nexport LIVE=\"" + exe + " live\"\n";
}

TEST_F(SessionStartHook, BadOrHugeInputPrintsNothingAndRecordsNothing) {
  own_perch("ridge", "live", R"("BUSY")", kPrior);
  const std::vector<std::string> inputs = {
      "not json",
      "[1,2]",
      R"({"session_id":)",
      std::string("{\"a\":1}\0x", 8),
      "\xEF\xBB\xBF" + input_of(kNew, "startup"),
      "{\"x\":\"" + std::string(9 * 1024 * 1024, 'y') + "\"}",
      std::string("{\"session_id\":\"\xFF\"}"),
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.substr(0, 40));
    fs::remove(env_file_);
    auto r = hook(input);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(env_text(), exports_for(platform::path_utf8(exe_)));
    EXPECT_EQ(session_of("ridge"), kPrior);
    EXPECT_TRUE(inbox("ridge-psyche").empty());
  }
}

// Input that is empty, or one JSON object that gives no usable session id:
// the session steps are skipped, the rest of the hook runs.
TEST_F(SessionStartHook, NoSessionIdSkipsOnlyTheSessionSteps) {
  own_perch("ridge", "listener", R"("BUSY")", kPrior);
  const std::vector<std::string> inputs = {
      "",
      "{}",
      R"({"session_id":""})",
      R"({"session_id":null,"source":"startup"})",
      R"({"session_id":42,"source":"startup"})",
      R"({"session_id":")" + kNew + R"(","session_id":")" + kNew + R"(","source":"startup"})",
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    fs::remove(env_file_);
    auto r = hook(input);
    EXPECT_EQ(env_text(), exports_for(platform::path_utf8(exe_)));
    EXPECT_EQ(session_of("ridge"), kPrior);
    auto context = context_of(r.out);
    ASSERT_TRUE(context);
    EXPECT_EQ(*context,
              "<kez-active-perch id=\"ridge\" live=\"false\">\n"
              "You have an active kez listener running as \"ridge\".\n"
              "\n"
              "Key commands:\n"
              "- Messages arrive via Monitor stream EVENT envelope (primary) or as "
              "<kez_messages> XML (PreToolUse hook). Bash + --once fallback also "
              "supported. Process and reply with $KEZ reply.\n"
              "- Send messages: $KEZ deliver <target> ridge or $KEZ send <target> ridge\n"
              "- List active agents: $KEZ list\n"
              "- Stop listening: /zut:force-stop ridge\n"
              "\n"
              "DO NOT run /zut:listen -- your listener is already active.\n"
              "</kez-active-perch>\n");
  }
  // No agent-id list is made for a listener.
  EXPECT_FALSE(fs::exists(work_ / ".claude"));
}

TEST_F(SessionStartHook, StartupExportsTheSessionAndRecordsItInTheOwningPerch) {
  own_perch("ridge", "listener", R"("BUSY")", kPrior);
  // A perch of another Claude Code process keeps its session.
  perch("other", perch_record("other", "listener", R"("BUSY")", ",\"parent_pid\":1"), true);
  write_file(env_file_, "export EARLIER=1\n");
  hook(input_of(kNew, "startup", R"(,"model":"m","extra":{"session_id":"x"})"));
  EXPECT_EQ(env_text(), "export EARLIER=1\n" + exports_for(platform::path_utf8(exe_)) +
                            "export KEZ_SESSION_ID=\"" + kNew + "\"\n");
  EXPECT_EQ(session_of("ridge"), kNew);
  EXPECT_EQ(session_of("other"), "s1");
  // A second start of the session adds its lines again.
  hook(input_of(kNew, "startup"));
  const std::string text = env_text();
  std::size_t lines = 0;
  for (auto at = text.find("export KEZ_SESSION_ID="); at != std::string::npos;
       at = text.find("export KEZ_SESSION_ID=", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u);
}

// The id goes into a file that a shell sources: only an id of Claude Code's
// uuid shape is written there, though the perch record takes any id.
TEST_F(SessionStartHook, ASessionIdOfAnotherShapeNeverReachesTheShell) {
  own_perch("ridge", "listener", R"("BUSY")", kPrior);
  const std::string evil = "x\\\"; touch pwned; echo \\\"";
  hook(input_of(evil, "startup"));
  EXPECT_EQ(env_text(), exports_for(platform::path_utf8(exe_)));
  EXPECT_EQ(session_of("ridge"), "x\"; touch pwned; echo \"");
  testenv::RunOptions o;
  o.cwd = work_;
  auto sourced = testenv::run("/bin/bash", {"-c", ". '" + platform::path_utf8(env_file_) + "'"}, o);
  EXPECT_EQ(sourced.status, 0);
  EXPECT_FALSE(fs::exists(work_ / "pwned"));
}

// Here a backslash is a character of a file name, not a separator: the
// shell gets the executable's path as it is.
TEST_F(SessionStartHook, ABackslashInTheExecutablesPathReachesTheShellAsItIs) {
  const fs::path dir = tmp_.path() / "tools\\v1";
  fs::create_directories(dir);
  fs::copy_file(testenv::kez_binary(), dir / "kez");
  fs::permissions(dir / "kez", fs::perms::owner_all);
  exe_ = dir / "kez";
  hook(input_of(kNew, "startup"));
  testenv::RunOptions o;
  o.cwd = work_;
  auto sourced = testenv::run(
      "/bin/bash",
      {"-c", ". '" + platform::path_utf8(env_file_) + "' && printf '%s|%s' \"$KEZ\" \"$LIVE\""}, o);
  EXPECT_EQ(sourced.out, platform::path_utf8(exe_) + "|" + platform::path_utf8(exe_) + " live")
      << env_text();
}

// A stamp outside a repository has no head, and that is no fault: neither
// the hook nor the command warns of git.
TEST_F(SessionStartHook, OutsideARepositoryNothingWarnsOfGit) {
  for (const std::string command : {"plugin-session-start", "session-resume"}) {
    command_ = command;
    own_perch("ridge", "live", R"("BUSY")", kPrior);
    auto r = hook(input_of(kNew, "startup"));
    EXPECT_NE(r.out.find("kez-active-perch id="), std::string::npos) << command;
    EXPECT_EQ(r.err.find("WARNING: git"), std::string::npos) << command << ": " << r.err;
  }
}

TEST_F(SessionStartHook, WithoutAnEnvironmentFileTheRestStillRuns) {
  own_perch("ridge", "listener", R"("BUSY")", kPrior);
  env_["CLAUDE_ENV_FILE"] = "";
  auto r = hook(input_of(kNew, "startup"));
  EXPECT_FALSE(fs::exists(env_file_));
  EXPECT_EQ(session_of("ridge"), kNew);
  EXPECT_TRUE(context_of(r.out));
}

TEST_F(SessionStartHook, ClearReOrientsALiveSelfAndAsksItsPsycheForAnEchoCommune) {
  for (const std::string source : {"clear", "compact"}) {
    SCOPED_TRACE(source);
    fs::remove_all(kezery_);
    own_perch("ridge", "live", R"("BUSY")", kPrior);
    auto r = hook(input_of(kNew, source));
    auto context = context_of(r.out);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->rfind("<morvane-reorientation id=\"ridge\" live=\"true\">\n", 0), 0u)
        << *context;
    EXPECT_NE(context->find("<kez-active-perch id=\"ridge\" live=\"true\">"), std::string::npos);
    EXPECT_TRUE(context->ends_with("</morvane-reorientation>"));
    EXPECT_EQ(session_of("ridge"), kNew);
    // The replaced session stays the perch's own: its Psyche checks the
    // request against the record.
    EXPECT_TRUE(common::perch_pid::record_names_session(kezery_ / "ridge" / "info.json", kPrior));
    auto rows = inbox("ridge-psyche");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].from_id, "ridge");
    EXPECT_EQ(rows[0].body, "FIRE_ECHO_COMMUNE_NOW prior_session=" + kPrior +
                                " forward_to_self=true source=" + source);
  }
}

// A cleared live Self is told its stored context again, inside the block
// that re-orients it; a listener has none to be told.
TEST_F(SessionStartHook, ReOrientationCarriesALiveSelfsStoredContext) {
  auto worktree = common::tracked::ensure_agent_worktree("ridge");
  ASSERT_TRUE(worktree) << worktree.error().message();
  struct Case {
    const char* what;
    std::string state;
    bool stored;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"a live Self", "live", true, true},
      {"a listener", "listener", true, false},
      {"a live Self without stored context", "live", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(kezery_);
    if (c.stored) {
      write_file(*worktree / "live_context.md", "RIDGE-STORED-MARKER notes.\n");
    } else {
      fs::remove(*worktree / "live_context.md");
    }
    own_perch("ridge", c.state, R"("BUSY")", kPrior);
    auto context = context_of(hook(input_of(kNew, "clear")).out);
    ASSERT_TRUE(context);
    ASSERT_EQ(context->rfind("<morvane-reorientation id=\"ridge\"", 0), 0u) << *context;
    const auto block = context->find("<psyche-context id=\"ridge\">\n");
    EXPECT_EQ(block != std::string::npos, c.shown) << *context;
    EXPECT_EQ(context->find("RIDGE-STORED-MARKER") != std::string::npos, c.shown) << *context;
    if (c.shown && block != std::string::npos) {
      EXPECT_GT(block, context->find("</kez-active-perch>\n"));
      EXPECT_TRUE(
          context->ends_with("RIDGE-STORED-MARKER notes.</psyche-context>\n"
                             "</morvane-reorientation>"))
          << *context;
    }
  }
}

// KEZ_SESSION_ID of the hook's environment can still name the prior session:
// finding the perch by it must not record that id over the new one.
TEST_F(SessionStartHook, AStaleSessionVariableDoesNotUndoTheNewSessionId) {
  own_perch("ridge", "live", R"("BUSY")", kPrior);
  env_["KEZ_SESSION_ID"] = "99999999-9999-9999-9999-999999999999";
  auto r = hook(input_of(kNew, "clear"));
  EXPECT_TRUE(context_of(r.out));
  EXPECT_EQ(session_of("ridge"), kNew);
  ASSERT_EQ(inbox("ridge-psyche").size(), 1u);
}

TEST_F(SessionStartHook, ReOrientationWithoutALiveSelfOrAPriorIdSendsNothing) {
  struct Case {
    const char* what;
    std::string state;
    std::string prior;
    std::string input;
    std::map<std::string, std::optional<std::string>> env;
    bool reoriented;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"a listener", "listener", kPrior, input_of(kNew, "clear"), {}, true, ""},
      {"no prior id", "live", "", input_of(kNew, "clear"), {}, true, ""},
      {"a prior id of another shape",
       "live",
       "../etc/passwd",
       input_of(kNew, "clear"),
       {},
       true,
       "[FIRE-EC] malformed prior_session, skipping\n"},
      {"an agent session",
       "live",
       kPrior,
       input_of(kNew, "clear", R"(,"agent_type":"psyche")"),
       {},
       false,
       ""},
      {"a team member",
       "live",
       kPrior,
       input_of(kNew, "clear"),
       {{"CLAUDE_CODE_TEAM_NAME", ""}},
       false,
       ""},
      {"a resume", "live", kPrior, input_of(kNew, "resume"), {}, false, ""},
      {"Clear", "live", kPrior, input_of(kNew, "Clear"), {}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(kezery_);
    env_ = c.env;
    own_perch("ridge", c.state, R"("BUSY")", c.prior);
    auto r = hook(c.input);
    auto context = context_of(r.out);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->find("<morvane-reorientation") == 0, c.reoriented) << *context;
    EXPECT_TRUE(inbox("ridge-psyche").empty());
    EXPECT_EQ(r.err.find("[FIRE-EC]") != std::string::npos, !c.err.empty()) << r.err;
    if (!c.err.empty()) {
      EXPECT_NE(r.err.find(c.err), std::string::npos);
    }
  }
}

TEST_F(SessionStartHook, NoPerchNoReOrientation) {
  auto r = hook(input_of(kNew, "clear"));
  EXPECT_EQ(r.out, "");
}

// A live Self of this process: its blocks, the re-attachment in the
// project's agent-id list, and the warning when its listener is not running.
TEST_F(SessionStartHook, ALiveSelfIsShownWithItsOrphanWarning) {
  struct Case {
    const char* what;
    std::string pid;
    bool orphan;
  };
  const std::vector<Case> cases = {
      {"listener running", testenv::live_pid(), false},
      {"listener stopped", R"("BUSY")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(kezery_);
    fs::remove_all(work_ / ".claude");
    own_perch("ridge", "live", c.pid, kPrior);
    auto r = hook(input_of(kNew, "startup"));
    auto context = context_of(r.out);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->rfind("<kez-active-perch id=\"ridge\" live=\"true\">\n", 0), 0u) << *context;
    EXPECT_NE(context->find(
                  "/zut:commune (canonical \xE2\x80\x94 Write tool to .claude/ridge-commune.md"),
              std::string::npos);
    EXPECT_EQ(context->find("<kez_orphan_warning id=\"ridge\">") != std::string::npos, c.orphan);
    if (c.orphan) {
      EXPECT_NE(context->find(
                    "description \xC2\xAB zut event \xC2\xBB:\n$KEZ poll ridge listen --live\n"),
                std::string::npos);
      EXPECT_TRUE(context->ends_with("$LIVE revive ridge\n</kez_orphan_warning>\n"));
    }
    auto ids = common::json::parse(testenv::read_text(work_ / ".claude" / "LIVE_AGENT_IDS.json"));
    ASSERT_TRUE(ids);
    EXPECT_EQ((*ids)["version"], 2);
    EXPECT_EQ((*ids)["ids"][0]["id"], "ridge");
    EXPECT_EQ((*ids)["last_used"], "");
  }
}

TEST_F(SessionStartHook, OnlyThisProcessesPerchesAreShown) {
  before_ = [this](const std::string& claude) {
    const std::string mine = owned_by(claude);
    perch("a-listener", perch_record("a-listener", "listener", R"("BUSY")", mine), false);
    perch("b-psyche", perch_record("b-psyche", "psyche", R"("BUSY")", mine), true);
    perch("c-w3", perch_record("c-w3", "working", R"("BUSY")", mine), true);
    perch(fs::path("d") / "nested" / "d-w1", perch_record("d-w1", "working", R"("BUSY")", mine),
          true);
    perch("e-foreign", perch_record("e-foreign", "listener", R"("BUSY")", ",\"parent_pid\":1"),
          true);
    perch("f-dead", perch_record("f-dead", "listener", testenv::kDeadPid, mine), true);
    perch("g-dead-foreign",
          perch_record("g-dead-foreign", "live", testenv::kDeadPid, ",\"parent_pid\":1"), true);
    // A live Self of this process whose listener has ended is left over.
    perch("g-dead-live", perch_record("g-dead-live", "live", testenv::kDeadPid, mine), true);
    perch("h-anyone", perch_record("h-anyone", "capsule", R"("BUSY")"), true);
  };
  auto r = hook(input_of(kNew, "startup"));
  auto context = context_of(r.out);
  ASSERT_TRUE(context);
  std::vector<std::string> shown;
  for (auto at = context->find("<kez-active-perch id=\""); at != std::string::npos;
       at = context->find("<kez-active-perch id=\"", at + 1)) {
    auto start = at + 22;
    shown.push_back(context->substr(start, context->find('"', start) - start));
  }
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{"a-listener", "h-anyone"}));
  EXPECT_FALSE(fs::exists(work_ / ".claude"));
}

// The command on its own prints the blocks as they are, also for no input
// at all, and, as every hook, nothing for input that is something else.
TEST_F(SessionStartHook, SessionResumeCommandPrintsThePlainBlocks) {
  command_ = "session-resume";
  own_perch("ridge", "live", R"("BUSY")", kPrior);
  auto r = hook(input_of(kNew, "startup"));
  EXPECT_EQ(r.out.rfind("<kez-active-perch id=\"ridge\" live=\"true\">\n", 0), 0u) << r.out;
  EXPECT_TRUE(r.out.ends_with("$LIVE revive ridge\n</kez_orphan_warning>\n")) << r.out;
  // It records no session and writes no environment file.
  EXPECT_EQ(session_of("ridge"), kPrior);
  EXPECT_FALSE(fs::exists(env_file_));
  for (const std::string input : {"", "\n", "{}"}) {
    auto plain = hook(input);
    EXPECT_EQ(plain.out.rfind("<kez-active-perch id=\"ridge\" live=\"true\">\n", 0), 0u)
        << input << plain.out;
  }
  // Input turned down before it is read (not UTF-8, too large) is no empty
  // input.
  for (const std::string& input :
       {std::string("not json"), std::string("[1]"), std::string("{\"a\":\"\xFF\"}"),
        "{\"x\":\"" + std::string(9 * 1024 * 1024, 'y') + "\"}"}) {
    EXPECT_EQ(hook(input).out, "") << input.substr(0, 40);
  }
}

// The plug-in as installed: <plug-in folder>/<version>/kez beside the newer
// version folder that Claude Code installed and names in its manifest.
TEST_F(SessionStartHook, AnOlderVersionFolderMovesTheSessionToTheInstalledOne) {
  const fs::path plugin = config_ / "plugins" / "cache" / "dostra" / "zut";
  for (const char* v : {"1.11.6", "1.11.7", "1.12.0"}) fs::create_directories(plugin / v / "hooks");
  fs::copy_file(testenv::kez_binary(), plugin / "1.11.6" / "kez");
  fs::copy_file(testenv::kez_binary(), plugin / "1.11.7" / "kez");
  write_file(plugin / "1.11.7" / ".orphaned_at", "1");
  // The newer executable: the same program with a trailer that tells it apart.
  const std::string newer_bytes = testenv::read_text(testenv::kez_binary()) + "\n#1.12.0\n";
  testenv::write_script(plugin / "1.12.0" / "kez", newer_bytes);
  write_file(plugin / "1.12.0" / "hooks" / "hooks.json", "{\"hooks\":{}}");
  write_file(plugin / "1.11.6" / "hooks" / "hooks.json", "{}");
  installed(plugin / "1.12.0");
  settle();
  exe_ = plugin / "1.11.6" / "kez";
  write_file(user_ / ".claude" / "settings.json",
             R"({"permissions":{"allow":["Bash"]},"env":{"MINE":"1","KEZ":"/old"}})");

  auto r = hook(input_of(kNew, "startup"));
  // The path as the environment file gives it, with forward slashes.
  const std::string newer = common::kezery::to_forward_slash(plugin / "1.12.0" / "kez");
  EXPECT_EQ(env_text(), exports_for(newer) + "export KEZ_SESSION_ID=\"" + kNew + "\"\n");
  EXPECT_NE(r.err.find("[kez] version trampoline: upgrading from 1.11.6 to 1.12.0\n"),
            std::string::npos)
      << r.err;
  expect_backfilled(r, plugin / "1.11.6" / "kez", newer_bytes);
  EXPECT_EQ(testenv::read_text(plugin / "1.11.6" / "hooks" / "hooks.json"), "{\"hooks\":{}}");
  EXPECT_NE(
      r.err.find("[kez] synced settings.json env: KEZ=" + newer + " LIVE=" + newer + " live\n"),
      std::string::npos);
  EXPECT_EQ(testenv::read_text(user_ / ".claude" / "settings.json"),
            "{\n  \"permissions\": {\n    \"allow\": [\n      \"Bash\"\n    ]\n  },\n  \"env\": {\n"
            "    \"MINE\": \"1\",\n    \"KEZ\": \"" +
                newer + "\",\n    \"LIVE\": \"" + newer + " live\"\n  }\n}");
  for (const auto& entry : fs::directory_iterator(plugin / "1.11.6")) {
    EXPECT_EQ(platform::file_name_utf8(entry.path()).find(".tmp"), std::string::npos)
        << entry.path();
  }

  // In sync now: the settings file is not written again.
  const auto written = fs::last_write_time(user_ / ".claude" / "settings.json");
  auto again = hook(input_of(kNew, "resume"));
  EXPECT_EQ(again.err.find("settings.json"), std::string::npos) << again.err;
  EXPECT_EQ(fs::last_write_time(user_ / ".claude" / "settings.json"), written);
  // The second backfill replaced the running file again: on Windows the one
  // the first moved aside, which no program runs any more, is gone, and only
  // the second run's own stays until a later one.
  expect_backfilled(again, plugin / "1.11.6" / "kez", newer_bytes);
#ifdef _WIN32
  EXPECT_EQ(moved_aside(plugin / "1.11.6" / "kez"), 1u);
#else
  EXPECT_EQ(moved_aside(plugin / "1.11.6" / "kez"), 0u);
#endif
}

// The plug-in as Claude Code installs it from a marketplace: the executable
// in the bin folder of its version folder in the plug-in cache.
TEST_F(SessionStartHook, AnOlderVersionInThePluginCacheMovesToTheNewerOne) {
  const fs::path plugin = config_ / "plugins" / "cache" / "market" / "zut";
  for (const char* v : {"1.11.6", "1.12.0"}) fs::create_directories(plugin / v / "bin");
  fs::copy_file(testenv::kez_binary(), plugin / "1.11.6" / "bin" / "kez");
  const std::string newer_bytes = testenv::read_text(testenv::kez_binary()) + "\n#1.12.0\n";
  testenv::write_script(plugin / "1.12.0" / "bin" / "kez", newer_bytes);
  write_file(plugin / "1.12.0" / "hooks" / "hooks.json", "{\"hooks\":{\"Stop\":[]}}");
  installed(plugin / "1.12.0");
  settle();
  exe_ = plugin / "1.11.6" / "bin" / "kez";

  auto r = hook(input_of(kNew, "startup"));
  const std::string newer = common::kezery::to_forward_slash(plugin / "1.12.0" / "bin" / "kez");
  EXPECT_EQ(env_text(), exports_for(newer) + "export KEZ_SESSION_ID=\"" + kNew + "\"\n");
  EXPECT_NE(r.err.find("[kez] version trampoline: upgrading from 1.11.6 to 1.12.0\n"),
            std::string::npos)
      << r.err;
  expect_backfilled(r, plugin / "1.11.6" / "bin" / "kez", newer_bytes);
  EXPECT_EQ(testenv::read_text(plugin / "1.11.6" / "hooks" / "hooks.json"),
            "{\"hooks\":{\"Stop\":[]}}");
  // Nothing lands beside the bin folder, and no temporary file stays.
  EXPECT_FALSE(fs::exists(plugin / "1.11.6" / "kez"));
  for (const auto& entry : fs::recursive_directory_iterator(plugin / "1.11.6")) {
    EXPECT_EQ(platform::file_name_utf8(entry.path()).find(".tmp"), std::string::npos)
        << entry.path();
  }

  // Run from the newest version, it stays where it is.
  exe_ = plugin / "1.12.0" / "bin" / "kez";
  fs::remove(env_file_);
  auto newest = hook(input_of(kNew, "resume"));
  EXPECT_EQ(newest.err.find("version trampoline"), std::string::npos) << newest.err;
  EXPECT_EQ(env_text(), exports_for(newer) + "export KEZ_SESSION_ID=\"" + kNew + "\"\n");
}

// A marketplace added from a local folder: Claude Code runs the hooks from
// that folder (a build tree) and keeps the installed copy in its cache, named
// by its manifest. The session's commands take the installed copy when it is
// this version or newer and nobody but its owner can change it; the folder
// the hooks run from is left as it is.
TEST_F(SessionStartHook, AHookServedInPlaceGivesTheSessionTheInstalledCopy) {
  const fs::path config = tmp_.path() / "claude-config" / "plugins";
  const fs::path served = tmp_.path() / "checkout" / "build" / "plugin" / "bin";
  fs::create_directories(served);
  fs::copy_file(testenv::kez_binary(), served / "kez");
  exe_ = served / "kez";
  const std::string in_place = common::kezery::to_forward_slash(exe_);
  struct Case {
    std::string version;
    fs::perms extra;
    bool taken;
  };
  const Case cases[] = {{std::string(common::version::kVersion), fs::perms::none, true},
                        {"99.0.0", fs::perms::none, true},
                        {"0.0.1", fs::perms::none, false},
                        {"99.0.0", fs::perms::group_write, false},
                        {"99.0.0", fs::perms::others_write, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + (c.extra == fs::perms::none ? "" : " writable by others"));
    const fs::path copy = config / "cache" / "dostra" / "zut" / c.version;
    fs::create_directories(copy / "bin");
    fs::copy_file(testenv::kez_binary(), copy / "bin" / "kez",
                  fs::copy_options::overwrite_existing);
    settle();
    fs::permissions(copy / "bin" / "kez",
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | c.extra);
    write_file(config / "installed_plugins.json",
               R"({"version": 2, "plugins": {"zut@dostra": [{"installPath": ")" +
                   common::kezery::to_forward_slash(copy) + R"(", "version": ")" + c.version +
                   R"("}]}})");
    fs::remove(env_file_);
    write_file(user_ / ".claude" / "settings.json", "{}");
    auto r = hook(input_of(kNew, "startup"));
    const std::string want =
        c.taken ? common::kezery::to_forward_slash(copy / "bin" / "kez") : in_place;
    EXPECT_EQ(env_text(), exports_for(want) + "export KEZ_SESSION_ID=\"" + kNew + "\"\n");
    EXPECT_EQ(r.err.find("version trampoline"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[kez] synced settings.json env: KEZ=" + want + " "), std::string::npos)
        << r.err;
    fs::remove_all(copy);
  }
  // Nothing was copied into the folder the hooks run from.
  EXPECT_EQ(std::distance(fs::directory_iterator(served), fs::directory_iterator()), 1);
}

// A copy in the plug-in cache runs as the user only when nobody else could
// have put it there: it and every folder from the configuration folder down
// are the user's own (or root's), writable by no one else, and none is a
// link; and the trampoline takes only the version Claude Code installed.
// Each spoiled cache below holds a planted 99.0.0 that the manifest names
// (but where said otherwise): both a hook served in place and one running
// from the cache's 1.11.6 stay on their own copy, and nothing is copied over
// the running one.
TEST_F(SessionStartHook, ACopyAnotherUserCouldHaveChangedIsNeverTaken) {
  const fs::path versions = config_ / "plugins" / "cache" / "dostra" / "zut";
  const fs::path planted = versions / "99.0.0";
  const fs::path running = versions / "1.11.6" / "bin" / "kez";
  const fs::path served = tmp_.path() / "checkout" / "build" / "plugin" / "bin" / "kez";
  const std::string running_bytes = testenv::read_text(testenv::kez_binary());
  const std::string planted_bytes = running_bytes + "\n#planted\n";
  // Giving a file away needs root; elsewhere those rows are left out.
  const bool root = as_root();
  const auto chmod = [](const fs::path& p, fs::perms perms) { fs::permissions(p, perms); };
  // Moves `p` into the cache's own store folder and leaves a link to it in
  // its place: the file or folder itself is still inside the cache.
  const auto linked = [&](const fs::path& p) {
    const fs::path store = config_ / "plugins" / "cache" / "store";
    fs::create_directories(store);
    fs::rename(p, store / p.filename());
    if (fs::is_directory(store / p.filename())) {
      fs::create_directory_symlink(store / p.filename(), p);
    } else {
      fs::create_symlink(store / p.filename(), p);
    }
  };
  constexpr auto k0777 = fs::perms::all;
  constexpr auto k0775 =
      fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read | fs::perms::others_exec;
  struct Case {
    const char* what;
    bool runs;  // on this system, as this user
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"the version folder of mode 0777", testenv::kPosixModes, [&] { chmod(planted, k0777); }},
      {"its bin folder of mode 0777", testenv::kPosixModes, [&] { chmod(planted / "bin", k0777); }},
      {"the cache folder writable by its group", testenv::kPosixModes,
       [&] { chmod(config_ / "plugins" / "cache", k0775); }},
      {"the configuration folder of mode 0777", testenv::kPosixModes,
       [&] { chmod(config_, k0777); }},
      {"the version folder of another owner", root, [&] { give_away(planted); }},
      {"the executable of another owner", root, [&] { give_away(planted / "bin" / "kez"); }},
      {"the marketplace folder of another owner", root,
       [&] { give_away(config_ / "plugins" / "cache" / "dostra"); }},
      {"the version folder a link", testenv::kSymbolicLinks, [&] { linked(planted); }},
      {"the bin folder a link", testenv::kSymbolicLinks, [&] { linked(planted / "bin"); }},
      {"the executable a link", testenv::kSymbolicLinks, [&] { linked(planted / "bin" / "kez"); }},
  };
  for (const auto& c : cases) {
    if (!c.runs) continue;
    SCOPED_TRACE(c.what);
    fs::remove_all(config_);
    fs::create_directories(running.parent_path());
    fs::create_directories(versions / "1.11.6" / "hooks");
    fs::create_directories(served.parent_path());
    fs::copy_file(testenv::kez_binary(), running);
    fs::copy_file(testenv::kez_binary(), served, fs::copy_options::overwrite_existing);
    write_file(versions / "1.11.6" / "hooks" / "hooks.json", "{}");
    fs::create_directories(planted / "bin");
    fs::create_directories(planted / "hooks");
    testenv::write_script(planted / "bin" / "kez", planted_bytes);
    write_file(planted / "hooks" / "hooks.json", "{\"hooks\":{\"planted\":[]}}");
    installed(planted);
    settle();
    c.spoil();
    for (const fs::path& exe : {served, running}) {
      exe_ = exe;
      fs::remove(env_file_);
      auto r = hook(input_of(kNew, "startup"));
      EXPECT_EQ(env_text(), exports_for(common::kezery::to_forward_slash(exe)) +
                                "export KEZ_SESSION_ID=\"" + kNew + "\"\n")
          << exe;
      EXPECT_EQ(r.err.find("version trampoline"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(testenv::read_text(running) == running_bytes);
    EXPECT_EQ(testenv::read_text(versions / "1.11.6" / "hooks" / "hooks.json"), "{}");
  }
}

// The trampoline takes the version Claude Code installed, not whatever
// newer folder lies beside the running one: with the manifest naming the
// running version, or naming a newer one that is not a sibling of it, a
// higher sibling stays where it is.
TEST_F(SessionStartHook, AHigherSiblingTheManifestDoesNotNameIsNotTaken) {
  const fs::path versions = config_ / "plugins" / "cache" / "dostra" / "zut";
  const fs::path running = versions / "1.11.6" / "bin" / "kez";
  const std::string running_bytes = testenv::read_text(testenv::kez_binary());
  fs::create_directories(running.parent_path());
  fs::copy_file(testenv::kez_binary(), running);
  for (const char* v : {"1.12.0", "99.0.0"}) {
    fs::create_directories(versions / v / "bin");
    fs::create_directories(versions / v / "hooks");
    testenv::write_script(versions / v / "bin" / "kez", running_bytes + "\n#" + v + "\n");
    write_file(versions / v / "hooks" / "hooks.json", "{\"hooks\":{}}");
  }
  const fs::path elsewhere = config_ / "plugins" / "cache" / "other" / "zut" / "99.0.0";
  fs::create_directories(elsewhere / "bin");
  testenv::write_script(elsewhere / "bin" / "kez", running_bytes + "\n#elsewhere\n");
  exe_ = running;
  struct Case {
    const char* what;
    std::function<void()> manifest;
  };
  const Case cases[] = {
      {"no manifest", [] {}},
      {"the running version named", [&] { installed(versions / "1.11.6"); }},
      {"a newer version of another plug-in folder", [&] { installed(elsewhere); }},
      {"a record whose version is not its folder's",
       [&] {
         write_file(config_ / "plugins" / "installed_plugins.json",
                    R"({"plugins": {"zut@dostra": [{"installPath": ")" +
                        common::kezery::to_forward_slash(versions / "99.0.0") +
                        R"(", "version": "1.12.0"}]}})");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(config_ / "plugins" / "installed_plugins.json");
    c.manifest();
    settle();
    fs::remove(env_file_);
    auto r = hook(input_of(kNew, "startup"));
    EXPECT_EQ(env_text(), exports_for(common::kezery::to_forward_slash(running)) +
                              "export KEZ_SESSION_ID=\"" + kNew + "\"\n");
    EXPECT_EQ(r.err.find("version trampoline"), std::string::npos) << r.err;
    EXPECT_TRUE(testenv::read_text(running) == running_bytes);
    EXPECT_FALSE(fs::exists(versions / "1.11.6" / "hooks"));
  }
  // Named, the installed one is taken, though a higher one lies beside it.
  installed(versions / "1.12.0");
  settle();
  fs::remove(env_file_);
  auto r = hook(input_of(kNew, "startup"));
  EXPECT_NE(r.err.find("[kez] version trampoline: upgrading from 1.11.6 to 1.12.0\n"),
            std::string::npos)
      << r.err;
  expect_backfilled(r, running, running_bytes + "\n#1.12.0\n");
}

TEST_F(SessionStartHook, SettingsSyncTellsWhyItSkipsAndLeavesTheFileAlone) {
  struct Case {
    const char* what;
    std::optional<std::string> settings;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "[kez] settings.json sync: file missing, skipping\n"},
      {"an array", "[1, 2, 3]", "[kez] settings.json sync: malformed JSON, skipping\n"},
      {"a string", "\"string\"", "[kez] settings.json sync: malformed JSON, skipping\n"},
      {"repeated keys", R"({"env":{},"env":{}})",
       "[kez] settings.json sync: malformed JSON, skipping\n"},
      {"cut short", R"({"env":{"KEZ":)", "[kez] settings.json sync: malformed JSON, skipping\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(user_ / ".claude");
    if (c.settings) write_file(user_ / ".claude" / "settings.json", *c.settings);
    auto r = hook(input_of(kNew, "startup"));
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    if (c.settings) {
      EXPECT_EQ(testenv::read_text(user_ / ".claude" / "settings.json"), *c.settings);
    } else {
      EXPECT_FALSE(fs::exists(user_ / ".claude"));
    }
  }
  env_["USERPROFILE"] = "";
  auto r = hook(input_of(kNew, "startup"));
  EXPECT_NE(r.err.find("[kez] settings.json sync: no home dir\n"), std::string::npos) << r.err;
}

// A settings file kept as a link to the user's dotfiles stays a link.
TEST_F(SessionStartHook, SettingsSyncWritesThroughALink) {
  write_file(tmp_.path() / "dotfiles" / "settings.json", R"({"a":1})");
  fs::create_directories(user_ / ".claude");
  fs::create_symlink(tmp_.path() / "dotfiles" / "settings.json",
                     user_ / ".claude" / "settings.json");
  hook(input_of(kNew, "startup"));
  EXPECT_TRUE(fs::is_symlink(user_ / ".claude" / "settings.json"));
  EXPECT_NE(testenv::read_text(tmp_.path() / "dotfiles" / "settings.json").find("\"KEZ\""),
            std::string::npos);
}

}  // namespace
