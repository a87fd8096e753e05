#include "platform/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/spawn_tied.hpp"
#include "support/process_wait.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ExitStatus;
using platform::SpawnError;
using platform::SpawnRequest;
using Clock = std::chrono::steady_clock;

SpawnRequest shell(const std::string& script) {
  SpawnRequest r;
  r.program = "sh";
  r.args = {"-c", script};
  return r;
}

platform::ChildOutput must_run(const SpawnRequest& r) {
  auto run = platform::run_captured(r);
  EXPECT_TRUE(run) << (run ? "" : run.error().message());
  return run ? *run : platform::ChildOutput{};
}

TEST(Spawn, ArgumentsArriveUnchangedWithoutAShell) {
  SpawnRequest r;
  r.program = "printf";
  r.args = {"[%s]\n", "a b", "", "\"q\"", "back\\", "$HOME", "*", "-n", "x;y"};
  auto out = must_run(r);
  EXPECT_EQ(out.out, "[a b]\n[]\n[\"q\"]\n[back\\]\n[$HOME]\n[*]\n[-n]\n[x;y]\n");
  EXPECT_EQ(out.err, "");
  EXPECT_TRUE(out.status.success());
  EXPECT_FALSE(out.timed_out);
}

TEST(Spawn, StandardInputIsTheGivenBytesOrEmpty) {
  std::string bytes("a\0b\n", 4);
  bytes += std::string(1 << 20, 'x');  // more than a pipe holds
  SpawnRequest r;
  r.program = "cat";
  r.input = bytes;
  EXPECT_EQ(must_run(r).out, bytes);

  // All of it taken: no failure to tell.
  auto fed = must_run(r);
  EXPECT_EQ(fed.input_taken, bytes.size());
  EXPECT_FALSE(fed.input_error);

  r.input = std::string();
  EXPECT_EQ(must_run(r).out, "");
  r.input.reset();  // the null device: cat sees the end at once
  auto out = must_run(r);
  EXPECT_EQ(out.out, "");
  EXPECT_TRUE(out.status.success());
}

TEST(Spawn, ReportsExitCodeAndSignal) {
  EXPECT_EQ(must_run(shell("exit 3")).status, (ExitStatus{ExitStatus::Kind::Exited, 3}));
  EXPECT_EQ(must_run(shell("kill -TERM $$")).status,
            (ExitStatus{ExitStatus::Kind::Terminated, 15}));
  EXPECT_FALSE(must_run(shell("exit 3")).status.success());
  EXPECT_EQ(must_run(shell("exit 3")).status.code(), 3);
  EXPECT_EQ(must_run(shell("kill -TERM $$")).status.code(), -1);
}

TEST(Spawn, ProgramThatCannotStartIsSpawnFailed) {
  testenv::TempDir tmp;
  std::ofstream(tmp.path() / "not-executable") << "#!/bin/sh\n";
  testenv::write_script(tmp.path() / "kez-in-cwd-only", "#!/bin/sh\necho ran\n");
  struct Case {
    const char* what;
    SpawnRequest request;
  };
  std::vector<Case> cases;
  auto add = [&](const char* what, auto&& edit) {
    SpawnRequest r;
    r.program = "true";
    edit(r);
    cases.push_back({what, r});
  };
  add("name not on the search path",
      [](SpawnRequest& r) { r.program = "kez-no-such-program-xyz"; });
  add("empty name", [](SpawnRequest& r) { r.program = ""; });
  add("missing path", [](SpawnRequest& r) { r.program = "/nonexistent/kez-prog"; });
  add("not executable",
      [&](SpawnRequest& r) { r.program = platform::path_utf8(tmp.path() / "not-executable"); });
  add("a folder", [&](SpawnRequest& r) { r.program = platform::path_utf8(tmp.path()); });
  add("missing working folder", [&](SpawnRequest& r) { r.cwd = tmp.path() / "gone"; });
  // A relative search-path entry would pick up programs from the current folder.
  add("only in a relative search-path entry", [&](SpawnRequest& r) {
    r.program = "kez-in-cwd-only";
    r.cwd = tmp.path();
    r.env = {{"PATH", ".:"}};
  });
  for (const auto& c : cases) {
    auto run = platform::run_captured(c.request);
    ASSERT_FALSE(run) << c.what;
    EXPECT_EQ(run.error().kind, SpawnError::Kind::SpawnFailed)
        << c.what << ": " << run.error().message();
  }
}

TEST(Spawn, EnvironmentChangesAndWorkingFolder) {
  testenv::TempDir tmp;
  testenv::write_script(tmp.path() / "kez-fake-tool",
                        "#!/bin/sh\necho \"tool $KEZ_T_SET $(pwd)\"\n");
  testenv::ScopedEnv removed("KEZ_T_GONE", "old");
  SpawnRequest r;
  r.program = "kez-fake-tool";  // found through the changed search path
  r.cwd = tmp.path();
  r.env = {{"PATH", platform::path_utf8(tmp.path()) + ":/usr/bin:/bin"}, {"KEZ_T_SET", "a=b c"}};
  EXPECT_EQ(must_run(r).out, "tool a=b c " + platform::path_utf8(fs::canonical(tmp.path())) + "\n");

  r.program = "env";
  r.env.push_back({"KEZ_T_GONE", std::nullopt});
  auto env = must_run(r).out;
  EXPECT_NE(env.find("\nKEZ_T_SET=a=b c\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("KEZ_T_GONE="), std::string::npos) << env;
}

TEST(Spawn, DrainsLargeOutputOnBothStreamsTogether) {
  // Each stream is filled far past a pipe's buffer while the other waits.
  auto r = shell(
      "head -c 3000000 /dev/zero >&2; head -c 3000000 /dev/zero; "
      "head -c 1000 /dev/zero >&2; head -c 1000 /dev/zero");
  r.time_limit = 60s;
  auto out = must_run(r);
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.out.size(), 3001000u);
  EXPECT_EQ(out.err.size(), 3001000u);
}

TEST(Spawn, OutputPastTheBoundIsDrainedAndCountedNotKept) {
  // Far more than a pipe holds: a bound that stopped reading would stall the
  // child; one that kept reading into the result would not be a bound.
  auto r = shell(
      "printf head; head -c 3000000 /dev/zero; printf e >&2; head -c 2000000 /dev/zero >&2; "
      "exit 3");
  r.max_output_bytes = 4;
  auto out = must_run(r);
  EXPECT_EQ(out.status, (ExitStatus{ExitStatus::Kind::Exited, 3}));
  EXPECT_EQ(out.out, "head");
  EXPECT_EQ(out.out_dropped, 3000000u);
  EXPECT_EQ(out.err, std::string("e\0\0\0", 4));
  EXPECT_EQ(out.err_dropped, 2000000u - 3u);

  // Without a bound nothing is counted as dropped.
  auto whole = must_run(shell("printf abc"));
  EXPECT_EQ(whole.out, "abc");
  EXPECT_EQ(whole.out_dropped, 0u);
}

TEST(Spawn, InputIsFedWhileBothOutputsDrain) {
  // The child fills both output pipes before it reads any input, then echoes
  // the input: feeding first, or draining one stream at a time, would stall.
  auto r = shell("head -c 2000000 /dev/zero >&2; head -c 2000000 /dev/zero; cat; echo end >&2");
  r.input = std::string(2000000, 'i');
  r.time_limit = 60s;
  auto out = must_run(r);
  EXPECT_FALSE(out.timed_out);
  EXPECT_TRUE(out.status.success());
  EXPECT_EQ(out.out.size(), 4000000u);
  EXPECT_EQ(out.out.substr(2000000), *r.input);
  EXPECT_EQ(out.err.size(), 2000004u);
}

TEST(Spawn, DiscardedStreamIsNotCaptured) {
  auto r = shell("echo out; echo err >&2");
  r.stderr_mode = platform::OutputMode::Discard;
  auto out = must_run(r);
  EXPECT_EQ(out.out, "out\n");
  EXPECT_EQ(out.err, "");
  r.stderr_mode = platform::OutputMode::Capture;
  r.stdout_mode = platform::OutputMode::Discard;
  out = must_run(r);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "err\n");
}

TEST(Spawn, ChildInheritsOnlyItsThreeStreams) {
  testenv::TempDir tmp;
  // A descriptor opened without close-on-exec stays open across exec unless
  // the layer closes it.
  const int held = ::open((tmp.path() / "held").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  SpawnRequest r;
  r.program = "ls";
  r.args = {"/proc/self/fd"};
  r.input = "x";
  auto out = must_run(r);
  ::close(held);
  // ls itself holds the listed folder open as the next descriptor, 3.
  EXPECT_EQ(out.out, "0\n1\n2\n3\n");
}

struct TimedCase {
  const char* what;
  std::string script;
  std::optional<std::string> input;
};

// The sleeps outlast the hang guard, so a run that waits for them fails it.
TEST(Spawn, TimeLimitEndsChildAndWhatItStarted) {
  const TimedCase cases[] = {
      {"child waiting on a grandchild", "sleep 120 & echo $!; wait", std::nullopt},
      {"child that closed its output", "sleep 120 & echo $!; exec >&- 2>&-; wait", std::nullopt},
      {"child ignoring a large input", "sleep 120 & echo $!; wait", std::string(16 << 20, 'i')},
  };
  const std::chrono::milliseconds limit(testenv::kLimitToReachMs);
  for (const auto& c : cases) {
    auto r = shell(c.script);
    r.input = c.input;
    r.time_limit = limit;
    auto start = Clock::now();
    auto out = must_run(r);
    auto took = Clock::now() - start;
    EXPECT_TRUE(out.timed_out) << c.what;
    EXPECT_GE(took, limit - 50ms) << c.what;
    EXPECT_LT(took, std::chrono::milliseconds(testenv::kHangMs)) << c.what;
    EXPECT_EQ(out.status, (ExitStatus{ExitStatus::Kind::Terminated, 9})) << c.what;
    ASSERT_FALSE(out.out.empty()) << c.what << ": ended before it started its grandchild";
    auto grandchild = static_cast<platform::Pid>(std::stoul(out.out));
    EXPECT_TRUE(testenv::ends_soon(grandchild)) << c.what;
  }
}

TEST(Spawn, TimeLimitHoldsWhenAnEscapedProcessKeepsTheOutputOpen) {
  // setsid leaves the child's process group, so the kill cannot reach it;
  // the run still ends soon after the limit.
  auto r = shell("setsid sleep 120 & echo $!");
  r.time_limit = std::chrono::milliseconds(testenv::kLimitToReachMs);
  auto start = Clock::now();
  auto out = must_run(r);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(testenv::kHangMs));
  EXPECT_TRUE(out.timed_out);
  ASSERT_FALSE(out.out.empty()) << "ended before it started the escaping process";
  auto escaped = static_cast<platform::Pid>(std::stoul(out.out));
  EXPECT_TRUE(platform::terminate_process(escaped));
}

// A tied run takes with it, at its limit, what left its group and session
// (as a client's hooks do); a run that ends by itself leaves such a process
// alone.
TEST(Spawn, ATiedRunPastItsLimitEndsWhatLeftItsGroup) {
  auto r = shell("setsid sleep 120 </dev/null >/dev/null 2>&1 & echo $!; sleep 120");
  r.time_limit = std::chrono::milliseconds(testenv::kLimitToReachMs);
  auto out = platform::run_captured_tied(r);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->timed_out);
  ASSERT_FALSE(out->out.empty()) << "ended before it started the escaping process";
  EXPECT_TRUE(testenv::ends_soon(static_cast<platform::Pid>(std::stoul(out->out))));

  auto done = shell("setsid sleep 120 </dev/null >/dev/null 2>&1 & echo $!");
  auto finished = platform::run_captured_tied(done);
  ASSERT_TRUE(finished) << finished.error().message();
  ASSERT_FALSE(finished->out.empty());
  const auto left = static_cast<platform::Pid>(std::stoul(finished->out));
  EXPECT_TRUE(platform::is_process_alive(left));
  EXPECT_TRUE(platform::terminate_process(left));
}

// Writing into a pipe nobody reads would raise SIGPIPE in the caller; the
// caller is told instead that the input did not all go, and why. So too
// when the child closes its standard input and runs on, and when it takes
// part of it.
TEST(Spawn, ChildThatStopsReadingInputLeavesCallerRunningAndIsReported) {
  const std::string input(16 << 20, 'i');
  struct Case {
    const char* what;
    SpawnRequest request;
  };
  SpawnRequest exits;
  exits.program = "true";
  const std::vector<Case> cases = {
      {"exits at once", exits},
      {"closes its input and runs on", shell("exec 0<&-; sleep 0.2")},
      {"takes a part", shell("head -c 1000 > /dev/null")},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    c.request.input = input;
    for (int i = 0; i < 3; ++i) {
      auto out = must_run(c.request);
      EXPECT_TRUE(out.status.success());
      EXPECT_LT(out.input_taken, input.size());
      ASSERT_TRUE(out.input_error);
      EXPECT_EQ(*out.input_error, std::errc::broken_pipe) << out.input_error->message();
      c.request.time_limit = 20s;
    }
  }
  // A child the time limit ends is not said to have refused its input.
  auto hung = shell("sleep 60");
  hung.input = input;
  hung.time_limit = 300ms;
  auto out = must_run(hung);
  EXPECT_TRUE(out.timed_out);
  EXPECT_FALSE(out.input_error);
}

TEST(Spawn, ErrorMessageNamesStepAndCause) {
  SpawnRequest r;
  r.program = "kez-no-such-program-xyz";
  auto run = platform::run_captured(r);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "exec kez-no-such-program-xyz: No such file or directory");
}

// The process group of a process, from the system's process table.
std::string process_group_of(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state, parent, group;
  fields >> state >> parent >> group;
  return group;
}

TEST(Spawn, SharingAStreamKeepsTheChildInTheCallersGroup) {
  const std::string mine = process_group_of("self");
  ASSERT_FALSE(mine.empty());
  SpawnRequest r = shell("cut -d' ' -f5 /proc/$$/stat >&2");
  r.stdout_mode = platform::OutputMode::Inherit;
  auto shared = must_run(r);
  EXPECT_EQ(shared.err, mine + "\n");
  EXPECT_EQ(shared.out, "");  // went to the caller's own output

  r.stdout_mode = platform::OutputMode::Capture;
  auto own = must_run(r);
  EXPECT_NE(own.err, mine + "\n");
}

TEST(Spawn, TimeLimitInInheritModeEndsOnlyTheChild) {
  // exec: no process of the shell's outlives it holding the caller's output.
  SpawnRequest r = shell("exec sleep 120");
  r.inherit_input = true;
  r.stdout_mode = platform::OutputMode::Inherit;
  r.stderr_mode = platform::OutputMode::Inherit;
  r.time_limit = 200ms;
  auto out = must_run(r);
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.status, (ExitStatus{ExitStatus::Kind::Terminated, 9}));
}

TEST(Spawn, CurrentExecutableIsThisProgram) {
  auto exe = platform::current_executable();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "kez_tests");
}

// A `kez` ended from outside while it waits for git (a caller's `timeout`, a
// hook's time limit, a kill) takes its git along, however it is ended. The
// fake git waits for good where the tool makes its seed (a run with a long
// limit) and notes its process id; its other runs fail at once.
TEST(Spawn, AKezEndedWhileItWaitsForGitLeavesNoGitBehind) {
  testenv::TempDir tmp;
  const fs::path bin = tmp.path() / "bin";
  fs::create_directories(bin);
  testenv::write_script(bin / "git",
                        "#!/bin/sh\ncase \" $* \" in\n  *\" init \"*)\n"
                        "    echo $$ > \"$KEZ_T_PID\"\n    exec sleep 600;;\nesac\n"
                        "exit 1\n");
  for (int signo : {SIGKILL, SIGTERM}) {
    const fs::path pid_file = tmp.path() / ("git-pid-" + std::to_string(signo));
    testenv::RunOptions options;
    options.cwd = tmp.path();
    options.env = {
        {"ZUT_HOME", platform::path_utf8(tmp.path() / ("home-" + std::to_string(signo)))},
        {"PATH", platform::path_utf8(bin) + ":/usr/bin:/bin"},
        {"KEZ_T_PID", platform::path_utf8(pid_file)}};
    auto kez = testenv::start_kez({"live", "psyche-download", "alpha"}, options);
    const auto give_up = Clock::now() + std::chrono::milliseconds(testenv::kHangMs);
    while (testenv::read_text(pid_file).empty() && Clock::now() < give_up) {
      std::this_thread::sleep_for(10ms);
    }
    const std::string text = testenv::read_text(pid_file);
    ASSERT_FALSE(text.empty()) << signo;
    const auto git = static_cast<platform::Pid>(std::stol(text));
    kez->signal(signo);
    kez->finish();
    EXPECT_TRUE(testenv::ends_soon(git)) << "git outlived kez ended by signal " << signo;
    ::kill(static_cast<pid_t>(git), SIGKILL);
  }
}

}  // namespace
