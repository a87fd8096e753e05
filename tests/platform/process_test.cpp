/*
 * Checks how a process's owner is found, whether a process is alive, and how one is ended. The
 * owner walk is first run over made-up pid tables, then for real, with a helper program started
 * beneath shell scripts and its answer compared with the pids those scripts print. The remaining
 * tests use the test's own process, a reaped child, a zombie and a long sleep, with /proc as the
 * independent source for pids and states.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "platform/env.hpp"
#include "platform/path_text.hpp"
#include "platform/process_end.hpp"
#include "platform/spawn.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using platform::Pid;
using platform::ProcessInfo;

using Table = std::map<Pid, ProcessInfo>;

// A pid missing from the table gives nullopt, which stands for a process the system doesn't list.
// The default self of 100 is the starting pid the tables are written around.
std::optional<Pid> walk(const Table& table, Pid self = 100) {
  return platform::find_owner_pid(self, [&](Pid pid) -> std::optional<ProcessInfo> {
    auto it = table.find(pid);
    if (it == table.end()) return std::nullopt;
    return it->second;
  });
}

// A chain 100 -> 101 -> ... with the given ancestor (1 = direct parent) named
// claude.exe and every other process named bash.exe.
Table chain_with_claude_at(int depth) {
  Table t;
  t[100] = {101, {"kez.exe"}};
  // Twelve ancestors are made so that an eleventh still has an entry and a parent: a walk that
  // stops short of 111 does so by its own limit, not because the table ran out.
  for (int i = 1; i <= 12; ++i) {
    Pid pid = 100 + static_cast<Pid>(i);
    t[pid] = {pid + 1, {i == depth ? "claude.exe" : "bash.exe"}};
  }
  return t;
}

TEST(ProcessWalk, FindsOwnerOrFallsBackToDirectParent) {
  struct Case {
    const char* what;
    Table table;
    std::optional<Pid> expected;
  };
  // The two chain cases pin the limit: a claude at ancestor 10 (pid 110) is found, while one at
  // ancestor 11 gives the fallback, direct parent 101. That fallback holds even when the parent
  // has no entry, but a parent id of 0 or an unlisted self gives nullopt. The loop 50 -> 60 -> 50
  // must end as well.
  const Case cases[] = {
      {"claude two up", {{100, {50, {"kez.exe"}}}, {50, {40, {"bash.exe"}}}, {40, {1, {"claude.exe"}}}}, 40},
      {"case ignored", {{100, {50, {"kez.exe"}}}, {50, {1, {"Claude.EXE"}}}}, 50},
      {"no match", {{100, {50, {"kez.exe"}}}, {50, {40, {"cmd.exe"}}}, {40, {0, {"node.exe"}}}}, 50},
      {"tenth ancestor", chain_with_claude_at(10), 110},
      {"eleventh ancestor", chain_with_claude_at(11), 101},
      {"nearest of two",
       {{100, {1, {"kez"}}}, {1, {2, {"bash"}}}, {2, {3, {"claude"}}}, {3, {4, {"bash"}}}, {4, {0, {"claude"}}}},
       2},
      {"parent not listed", {{100, {50, {"kez.exe"}}}}, 50},
      {"no parent", {{100, {0, {"kez.exe"}}}}, std::nullopt},
      {"self not listed", {{50, {1, {"claude.exe"}}}}, std::nullopt},
      {"empty table", {}, std::nullopt},
      {"parent loop", {{100, {50, {"kez"}}}, {50, {60, {"a"}}}, {60, {50, {"b"}}}}, 50},
      {"own name never tested", {{100, {50, {"claude.exe"}}}, {50, {0, {"bash.exe"}}}}, 50},
      // A claude started through an interpreter shows it under a later name.
      {"second name matches", {{100, {50, {"kez"}}}, {50, {40, {"bash"}}}, {40, {1, {"node", "node", "claude"}}}}, 40},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(walk(c.table), c.expected) << c.what;
  }
}

// The match ignores case and is anchored at the first character, so a leading space or "my-"
// defeats it, while anything may follow the six letters.
TEST(ProcessWalk, NamePrefixTest) {
  for (const char* name : {"claude", "claude-code.exe", "CLAUDE.exe", "Claude"}) {
    EXPECT_TRUE(platform::is_claude_name(name)) << name;
  }
  for (const char* name : {"claud.exe", "my-claude.exe", "xclaude.exe", "", " claude"}) {
    EXPECT_FALSE(platform::is_claude_name(name)) << name;
  }
}

// What holds on every platform for the running process and for ids that
// name none.
TEST(OwnProcess, IsAliveRunsThisProgramAndIsNeverHeldOrEnded) {
  const Pid self = platform::current_pid();
  EXPECT_NE(self, 0u);
  EXPECT_TRUE(platform::is_process_alive(self));
  EXPECT_TRUE(platform::runs_this_program(self));
  EXPECT_FALSE(platform::HeldProcess::hold(self).has_value());
  // Taken as a signed POSIX id, 0xFFFFFFFF is -1. To kill(), 0 means the caller's process group
  // and -1 every process it may signal, so both ids have to be refused rather than passed on.
  for (Pid pid : {Pid{0}, Pid{0xFFFFFFFFu}}) {
    EXPECT_FALSE(platform::is_process_alive(pid)) << pid;
    EXPECT_FALSE(platform::terminate_process(pid)) << pid;
    EXPECT_FALSE(platform::runs_this_program(pid)) << pid;
    EXPECT_FALSE(platform::HeldProcess::hold(pid).has_value()) << pid;
  }
}

TEST(Process, CurrentPidIsOwnId) {
  auto self = platform::path_utf8(fs::read_symlink("/proc/self"));
  EXPECT_EQ(std::to_string(platform::current_pid()), self);
}

// Lines "key=value" of a helper's output.
std::map<std::string, std::string> keyed_lines(const std::string& text) {
  // Splits at the first '=', so a value may itself contain one. Lines without '=' are dropped, and
  // a repeated key keeps its last value.
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

TEST(Process, GetParentPidFindsFakeClaudeThroughShells) {
  testenv::TempDir tmp;
  // The helper runs two levels below the script, under an inner shell that
  // must be walked past.
  const std::string body =
      "#!/bin/bash\n"
      "echo \"script=$$\"\n"
      "bash -c 'echo \"inner=$$\"; \"$0\"; true' \"$KEZ_HELPER\"\n";
  // Both scripts have the same body, so only the file name can change the answer. In it, "$0" of
  // the inner shell is the helper's path, and the closing `true` keeps that shell from replacing
  // itself with the helper, which would remove a level from the chain.
  testenv::write_script(tmp.path() / "claude", body);
  testenv::write_script(tmp.path() / "plain-runner", body);
  // The temporary directory comes first, so that "claude" resolves to the script even where
  // another claude is installed.
  std::string path =
      platform::path_utf8(tmp.path()) + ":" + platform::env::get("PATH").value_or("");

  struct Case {
    const char* what;
    std::string program;
    std::vector<std::string> args;
    bool owner_is_script;
  };
  const Case cases[] = {
      {"claude found on the search path", "claude", {}, true},
      {"claude run by an interpreter", "bash", {platform::path_utf8(tmp.path() / "claude")}, true},
      {"no claude in between", "bash", {platform::path_utf8(tmp.path() / "plain-runner")}, false},
  };
  for (const auto& c : cases) {
    platform::SpawnRequest request;
    request.program = c.program;
    request.args = c.args;
    request.env = {{"PATH", path}, {"KEZ_HELPER", KEZ_TEST_PARENT_PID_HELPER}};
    request.time_limit = std::chrono::seconds(20);
    auto run = platform::run_captured(request);
    ASSERT_TRUE(run) << c.what << ": " << run.error().message();
    auto keys = keyed_lines(run->out);
    // Checked before keys[...] is used: operator[] would insert empty strings for missing keys,
    // and two of those compare equal.
    ASSERT_TRUE(keys.count("script") && keys.count("inner") && keys.count("owner"))
        << c.what << ": " << run->out << run->err;
    if (c.owner_is_script) {
      EXPECT_EQ(keys["owner"], keys["script"]) << c.what;
    } else {
      // The walk continues above the script into whatever started the tests, so the owner may be
      // the inner shell or a claude further up. Only the script itself and "none" can be ruled
      // out.
      EXPECT_NE(keys["owner"], keys["script"]) << c.what;
      EXPECT_NE(keys["owner"], "none") << c.what;
    }
  }
}

// The name in parentheses may itself hold spaces or ')', hence the search from the end. In "42
// (sleep) S 1" the last ')' is at 9 and the state letter at 11. Missing or cut-off text gives "".
std::string read_state(Pid pid) {
  auto stat = testenv::read_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? "" : stat.substr(close + 2, 1);
}

TEST(Process, IsProcessAliveForOwnIdsAndOutOfRange) {
  EXPECT_TRUE(platform::is_process_alive(platform::current_pid()));
  EXPECT_TRUE(platform::is_process_alive(1));  // alive even when it may not be signalled
  auto pid_max = std::stoul(testenv::read_text("/proc/sys/kernel/pid_max"));
  // pid_max is one more than the largest pid Linux hands out, so no process can have it. The last
  // two values are negative as a signed 32-bit id.
  for (Pid pid : {Pid{0}, static_cast<Pid>(pid_max), Pid{0x80000000u}, Pid{0xFFFFFFFFu}}) {
    EXPECT_FALSE(platform::is_process_alive(pid)) << pid;
    EXPECT_FALSE(platform::terminate_process(pid)) << pid;
  }
}

TEST(Process, ReapedChildIsNotAlive) {
  platform::SpawnRequest request;
  request.program = "sh";
  request.args = {"-c", "echo $$"};
  auto run = platform::run_captured(request);
  ASSERT_TRUE(run);
  // `$$` is the shell's own pid, and stoul stops at the newline after it.
  Pid child = static_cast<Pid>(std::stoul(run->out));
  EXPECT_FALSE(platform::is_process_alive(child));
}

TEST(Process, ZombieIsNotAliveAndTerminateEndsAProcess) {
  testenv::TempDir tmp;
  auto ids = tmp.path() / "ids";
  // The shell becomes `sleep` before its short background child ends; sleep
  // never reaps that child, so it stays a zombie while the sleep runs.
  platform::SpawnRequest request;
  // `$!` is the short sleep and `$$` the shell. Since exec keeps the pid, the second number also
  // names the long sleep.
  request.program = "sh";
  request.args = {"-c", "sleep 1 & echo \"$! $$\" > \"$0\"; exec sleep 600",
                  platform::path_utf8(ids)};
  request.time_limit = std::chrono::milliseconds(testenv::kRunHangMs);
  common::Result<platform::ChildOutput, platform::SpawnError> run =
      common::err(platform::SpawnError{});
  // run_captured blocks until the long sleep ends, and this test is what ends it, so the run needs
  // its own thread. `run` may be read only after the join.
  std::thread runner([&] { run = platform::run_captured(request); });

  Pid zombie = 0, sleeper = 0;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(testenv::kHangMs);
  while (std::chrono::steady_clock::now() < give_up) {
    std::istringstream in(testenv::read_text(ids));
    if (in >> zombie >> sleeper && read_state(zombie) == "Z") break;
    // The file may not be written yet, or the child may still be running. Clearing both ids each
    // round means that giving up leaves zeros, which the checks below treat as not found.
    zombie = sleeper = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The zombie is checked before the sleeper is ended, because it is reaped once its parent is
  // gone. Results are kept in variables since a failing ASSERT here would return with the thread
  // still joinable, and its destructor would call std::terminate.
  bool zombie_alive = zombie != 0 && platform::is_process_alive(zombie);
  bool sleeper_alive = sleeper != 0 && platform::is_process_alive(sleeper);
  bool terminated = sleeper != 0 && platform::terminate_process(sleeper);
  runner.join();
  ASSERT_NE(zombie, 0u);
  EXPECT_FALSE(zombie_alive);
  EXPECT_TRUE(sleeper_alive);
  EXPECT_TRUE(terminated);
  ASSERT_TRUE(run);
  // Tells an end by terminate_process from one by the time limit; signal 9 is SIGKILL.
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->status, (platform::ExitStatus{platform::ExitStatus::Kind::Terminated, 9}));
}

}  // namespace
