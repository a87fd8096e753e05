// The captured and the detached child of the spawn layer, as the Psyche
// wrapper starts them: what the child finds, and that neither a caller's
// process-group kill nor the caller's end reaches it.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kHelper = KEZ_TEST_SPAWN_HELPER;

platform::SpawnOutput must_capture(const std::vector<std::string>& args,
                                   const platform::EnvList& envs = {}) {
  auto run = platform::spawn_capture_no_inherit(kHelper, args, envs);
  EXPECT_TRUE(run) << (run ? "" : run.error());
  return run ? *run : platform::SpawnOutput{};
}

// The "key=value" lines of a helper's report.
std::map<std::string, std::string> read_report(const fs::path& file) {
  std::map<std::string, std::string> fields;
  std::istringstream in(testenv::read_text(file));
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

TEST(SpawnCapture, DrainsFourMebibytesOnBothOutputs) {
  constexpr std::size_t kSize = 4u << 20;
  auto out = must_capture({"flood", std::to_string(kSize)});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.out, std::string(kSize, 'o'));
  EXPECT_EQ(out.err, std::string(kSize, 'e'));
}

TEST(SpawnCapture, LargeInputIsFedWhileBothOutputsDrain) {
  // The child writes everything it reads to both outputs: a caller that fed
  // the input before it drained would stall on a full pipe.
  std::string input;
  for (int i = 0; input.size() < (4u << 20); ++i) input += "line " + std::to_string(i) + "\n";
  platform::SpawnRequest r;
  r.program = platform::path_utf8(kHelper);
  r.args = {"copy"};
  r.input = input;
  r.standalone = true;
  auto run = platform::run_captured(r);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_TRUE(run->status.success());
  EXPECT_EQ(run->out, input);
  EXPECT_EQ(run->err, input);
}

TEST(SpawnCapture, EnvironmentIsInheritedOrReplacedWhole) {
  testenv::ScopedEnv mark("KEZ_T_SPAWN_MARK", "inherited");
  auto inherited = must_capture({"env"});
  EXPECT_NE(inherited.out.find("KEZ_T_SPAWN_MARK=inherited\n"), std::string::npos);

  // In the given order, repeats kept, nothing else.
  auto replaced = must_capture({"env"}, {{"ZED", "1"}, {"ALPHA", "a=b c"}, {"ZED", "2"}});
  EXPECT_EQ(replaced.out, "ZED=1\nALPHA=a=b c\nZED=2\n");

  auto bad = platform::spawn_capture_no_inherit(kHelper, {"env"}, {{"A=B", "1"}});
  EXPECT_FALSE(bad);
}

TEST(SpawnCapture, ChildHasOnlyItsThreeStreamsAndNoInput) {
  // A descriptor opened without close-on-exec stays open across exec unless
  // the layer closes it.
  testenv::TempDir tmp;
  const int held = ::open((tmp.path() / "held").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  EXPECT_EQ(must_capture({"fds"}).out, "0,1,2\n");
  EXPECT_EQ(must_capture({"stdin"}).out, "/dev/null 0\n");
  ::close(held);
}

TEST(SpawnCapture, ChildLeadsASessionOfItsOwn) {
  int pid = 0, sid = 0, pgid = 0;
  std::istringstream(must_capture({"session"}).out) >> pid >> sid >> pgid;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(sid, pid);
  EXPECT_EQ(pgid, pid);
  EXPECT_NE(sid, static_cast<int>(::getsid(0)));
}

TEST(SpawnCapture, ACallersGroupKillDoesNotReachTheChild) {
  // The caller runs in a process group of its own that the test kills whole,
  // as a host ends an idle tool's process tree.
  testenv::TempDir tmp;
  const auto file = tmp.path() / "report";
  testenv::Background caller(kHelper, {"capture", platform::path_utf8(file)});
  ASSERT_TRUE(
      testenv::file_appears(platform::path_from_utf8(platform::path_utf8(file) + ".started")));
  ::kill(-caller.pid(), SIGKILL);
  caller.finish();
  ASSERT_TRUE(testenv::file_appears(file));
  EXPECT_EQ(read_report(file)["fds"], "0,1,2");
}

TEST(SpawnCapture, ExitCodesAndStartFailures) {
  EXPECT_EQ(must_capture({"exit", "7"}).exit_code, 7);
  EXPECT_EQ(must_capture({"exit", "0"}).exit_code, 0);
  EXPECT_EQ(must_capture({"kill"}).exit_code, -1);

  auto missing = platform::spawn_capture_no_inherit("/nonexistent/kez-prog", {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "exec /nonexistent/kez-prog: No such file or directory");
}

TEST(SpawnDetached, TwentyChildrenRunDetachedAndLeaveNoZombie) {
  testenv::TempDir tmp;
  std::vector<std::pair<std::uint32_t, fs::path>> started;
  for (int i = 0; i < 20; ++i) {
    auto file = tmp.path() / ("report" + std::to_string(i));
    auto pid = platform::spawn_detached_no_inherit(kHelper, {"report", platform::path_utf8(file)},
                                                   {{"KEZ_T_ONLY", "1"}});
    ASSERT_TRUE(pid) << pid.error();
    started.emplace_back(*pid, file);
  }
  for (const auto& [pid, file] : started) {
    ASSERT_TRUE(testenv::file_appears(file)) << file;
    auto report = read_report(file);
    EXPECT_EQ(report["pid"], std::to_string(pid));
    // A session of its own, made by the intermediate process: the child
    // does not lead it, so it can never take a terminal.
    EXPECT_NE(report["sid"], std::to_string(::getsid(0)));
    EXPECT_NE(report["sid"], std::to_string(pid));
    EXPECT_EQ(report["fds"], "0,1,2");
    EXPECT_EQ(report["stdin"], "/dev/null");
    EXPECT_EQ(report["stdout"], "/dev/null");
    EXPECT_EQ(report["stderr"], "/dev/null");
  }
  // None of them is this process's child, ended or not: there is nothing to
  // wait for.
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(SpawnDetached, ChildOutlivesACallerKilledWithItsGroup) {
  testenv::TempDir tmp;
  const auto file = tmp.path() / "report";
  testenv::Background caller(kHelper, {"detach", platform::path_utf8(file)});
  auto line = caller.next_line();
  ASSERT_TRUE(line);
  ::kill(-caller.pid(), SIGKILL);
  caller.finish();
  // The child writes its report only once the caller has ended.
  ASSERT_TRUE(testenv::file_appears(file));
  EXPECT_EQ(read_report(file)["pid"], *line);
}

TEST(SpawnDetached, StartFailureIsReported) {
  auto missing = platform::spawn_detached_no_inherit("/nonexistent/kez-prog", {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "exec /nonexistent/kez-prog: No such file or directory");
  testenv::TempDir tmp;
  platform::SpawnRequest r;
  r.program = platform::path_utf8(kHelper);
  r.cwd = tmp.path() / "gone";
  auto bad_folder = platform::start_detached(r);
  ASSERT_FALSE(bad_folder);
  EXPECT_EQ(bad_folder.error().step, "chdir");
}

}  // namespace
