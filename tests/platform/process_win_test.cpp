// The process layer on Windows with real processes: a tree the owner walk
// climbs, liveness of ended processes whose handles are still held, and
// ending a process by its id or by a held handle.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/process_end.hpp"
#include "support/test_env.hpp"
#include "support/win_start.hpp"

namespace {

namespace stdfs = std::filesystem;
using platform::Pid;
using testenv::win::Started;

constexpr DWORD kHang = static_cast<DWORD>(testenv::kHangMs);

const stdfs::path& helper() {
  static const stdfs::path path = platform::path_from_utf8(KEZ_TEST_PROCESS_TREE_HELPER);
  return path;
}

// A copy of the helper under another name, as a program of that name.
stdfs::path helper_as(const testenv::TempDir& tmp, const char* name) {
  const stdfs::path copy = tmp.path() / name;
  if (!stdfs::exists(copy)) stdfs::copy_file(helper(), copy);
  return copy;
}

std::vector<std::string> lines_of(const stdfs::path& file) {
  std::string text;
  EXPECT_FALSE(platform::fs::read_whole_file(file, text)) << file;
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(ProcessTree, TheWalkFindsTheClaudeAboveAShellOrElseTheParent) {
  testenv::TempDir tmp;
  struct Case {
    const char* what;
    const char* top;
    // Which of the three levels (0 the top) the walk from the lowest finds.
    std::size_t owner_level;
  };
  const Case cases[] = {
      {"claude two levels up", "claude.exe", 0},
      {"claude in another case", "Claude-Code.EXE", 0},
      {"no claude above", "runner.exe", 1},
  };
  for (const auto& c : cases) {
    const stdfs::path out = tmp.path() / (std::string(c.top) + ".out");
    Started top;
    ASSERT_TRUE(testenv::win::start(helper_as(tmp, c.top),
                                    {L"tree", out.wstring(), helper_as(tmp, "shell.exe").wstring(),
                                     helper_as(tmp, "kez.exe").wstring()},
                                    top))
        << c.what;
    ASSERT_EQ(top.wait(kHang), DWORD{0}) << c.what;
    const auto lines = lines_of(out);
    ASSERT_EQ(lines.size(), 4u) << c.what;
    EXPECT_EQ(lines[0], "pid=" + std::to_string(top.pid())) << c.what;
    EXPECT_EQ(lines[3], "owner=" + lines[c.owner_level].substr(4)) << c.what;
  }
}

TEST(ProcessTree, AnEndedProcessIsNotAliveWhileItsHandleIsStillHeld) {
  Started ended;
  ASSERT_TRUE(testenv::win::start(helper(), {L"exit", L"3"}, ended));
  ASSERT_EQ(ended.wait(kHang), DWORD{3});
  // Our handle keeps the process object, and its id, in the system.
  EXPECT_FALSE(platform::is_process_alive(ended.pid()));
  EXPECT_FALSE(platform::terminate_process(ended.pid()));
  EXPECT_FALSE(platform::HeldProcess::hold(ended.pid()));
}

TEST(ProcessTree, TerminateAndARunningProgramsName) {
  testenv::TempDir tmp;
  // A program of the same file name as the running one, from another folder,
  // counts as this program; the helper under its own name does not.
  for (const char* name : {"kez_tests.exe", "other.exe"}) {
    Started sleeper;
    ASSERT_TRUE(testenv::win::start(helper_as(tmp, name), {L"sleep"}, sleeper)) << name;
    EXPECT_TRUE(platform::is_process_alive(sleeper.pid())) << name;
    EXPECT_EQ(platform::runs_this_program(sleeper.pid()), name == std::string("kez_tests.exe"))
        << name;
    EXPECT_TRUE(platform::terminate_process(sleeper.pid())) << name;
    EXPECT_EQ(sleeper.wait(kHang), DWORD{1}) << name;
    EXPECT_FALSE(platform::is_process_alive(sleeper.pid())) << name;
  }
}

TEST(ProcessTree, AHeldProcessIsEndedThroughItsHandle) {
  Started sleeper;
  ASSERT_TRUE(testenv::win::start(helper(), {L"sleep"}, sleeper));
  auto held = platform::HeldProcess::hold(sleeper.pid());
  ASSERT_TRUE(held);
  EXPECT_EQ(held->pid(), sleeper.pid());
  EXPECT_TRUE(held->running());
  EXPECT_TRUE(held->end(std::chrono::milliseconds(100)));
  EXPECT_FALSE(held->running());
  EXPECT_TRUE(held->end(std::chrono::milliseconds(100)));
  EXPECT_EQ(sleeper.wait(kHang), DWORD{1});
  EXPECT_FALSE(platform::HeldProcess::hold(sleeper.pid()));
}

}  // namespace
