// The spawn layer on Windows: command lines the child's runtime parses back
// into the same arguments, the handles and environment a child finds, and
// jobs that end a time-limited run whole and let detached children go.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/path_text.hpp"
#include "platform/spawn.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using platform::SpawnRequest;
using Clock = std::chrono::steady_clock;

const fs::path kHelper = platform::path_from_utf8(KEZ_TEST_SPAWN_HELPER);

SpawnRequest helper(std::vector<std::string> args) {
  SpawnRequest r;
  r.program = platform::path_utf8(kHelper);
  r.args = std::move(args);
  return r;
}

platform::ChildOutput must_run(const SpawnRequest& r) {
  auto run = platform::run_captured(r);
  EXPECT_TRUE(run) << (run ? "" : run.error().message());
  return run ? *run : platform::ChildOutput{};
}

TEST(SpawnWin, ArgumentsRoundTripThroughTheRuntimesParser) {
  const std::vector<std::string> args = {"plain",   "a b",    "",         "\"q\"",     "back\\",
                                         "two\\\\", "a\\\"b", "x\\\\\"y", "tab\there", "*",
                                         "%PATH%",  "a&b|c",  "ünï ☃"};
  std::string expected;
  for (const auto& a : args) expected += "[" + a + "]\n";
  std::vector<std::string> full = {"args"};
  full.insert(full.end(), args.begin(), args.end());
  auto out = must_run(helper(full));
  EXPECT_EQ(out.out, expected);
  EXPECT_TRUE(out.status.success());
}

TEST(SpawnWin, WhatTheChildFindsAndWhatItLeaves) {
  // An inheritable handle of the caller that only a handle list keeps out
  // of the child: a semaphore that a child holding it would raise.
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE held = CreateSemaphoreW(&sa, 0, 10, nullptr);
  ASSERT_NE(held, nullptr);
  const std::string held_number = std::to_string(reinterpret_cast<std::uintptr_t>(held));
  constexpr std::size_t k4MiB = 4u << 20;
  std::string input;
  for (int i = 0; input.size() < k4MiB; ++i) input += "line " + std::to_string(i) + "\n";

  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool no_inherit;  // through spawn_capture_no_inherit
    std::optional<std::string> input;
    std::string out, err;
    int code;
  };
  const std::vector<Case> cases = {
      {"no standard-input handle", {"stdin"}, true, std::nullopt, "none\n", "", 0},
      {"the null device as input", {"stdin"}, false, std::nullopt, "handle 0\n", "", 0},
      {"given input", {"stdin"}, false, std::string("abc"), "handle 3\n", "", 0},
      {"only its pipe ends inherited",
       {"inherited", held_number},
       true,
       std::nullopt,
       "closed\n",
       "",
       0},
      {"only its pipe ends inherited (run_captured)",
       {"inherited", held_number},
       false,
       std::nullopt,
       "closed\n",
       "",
       0},
      {"4 MiB on both outputs",
       {"flood", std::to_string(k4MiB)},
       true,
       std::nullopt,
       std::string(k4MiB, 'o'),
       std::string(k4MiB, 'e'),
       0},
      {"a large input while writing", {"copy"}, false, input, input, input, 0},
      {"exit code", {"exit", "7"}, true, std::nullopt, "", "", 7},
      {"still-active code", {"exit", "259"}, true, std::nullopt, "", "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.no_inherit) {
      auto run = platform::spawn_capture_no_inherit(kHelper, c.args, {});
      ASSERT_TRUE(run) << run.error();
      EXPECT_EQ(run->out.size(), c.out.size());
      EXPECT_TRUE(run->out == c.out) << run->out.substr(0, 200);
      EXPECT_TRUE(run->err == c.err) << run->err.substr(0, 200);
      EXPECT_EQ(run->exit_code, c.code);
    } else {
      auto r = helper(c.args);
      r.input = c.input;
      auto out = must_run(r);
      EXPECT_TRUE(out.out == c.out) << out.out.substr(0, 200);
      EXPECT_TRUE(out.err == c.err) << out.err.substr(0, 200);
      EXPECT_EQ(out.status.code(), c.code);
    }
  }
  EXPECT_EQ(WaitForSingleObject(held, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(held);

  auto missing = platform::spawn_capture_no_inherit("Z:/nonexistent/kez-prog.exe", {}, {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("CreateProcessW failed")) << missing.error();
  auto missing_detached =
      platform::spawn_detached_no_inherit("Z:/nonexistent/kez-prog.exe", {}, {});
  ASSERT_FALSE(missing_detached);
  EXPECT_TRUE(missing_detached.error().starts_with("CreateProcessW failed"));
}

TEST(SpawnWin, AJobWithoutBreakawayRefusesBothStarts) {
  // The caller's job forbids leaving it: neither start is tried again inside
  // it, where the child would end with the caller.
  auto out = must_run(helper({"jailed"}));
  EXPECT_NE(out.out.find("capture: CreateProcessW failed"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("detached: CreateProcessW failed"), std::string::npos) << out.out;
  EXPECT_EQ(out.out.find("started"), std::string::npos) << out.out;
}

// True once process `pid` has ended (or is gone), waiting at most a hang's
// limit; a process still running then is ended here.
bool ends(DWORD pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
  if (process == nullptr) return true;
  const bool ended =
      WaitForSingleObject(process, static_cast<DWORD>(testenv::kHangMs)) == WAIT_OBJECT_0;
  if (!ended) TerminateProcess(process, 1);
  CloseHandle(process);
  return ended;
}

TEST(SpawnWin, AGrandchildHoldingThePipeStillEndsATimeLimitedRun) {
  // The grandchild sleeps ten minutes with the child's outputs: the run
  // returns at its limit, and the grandchild goes with the child's job, also
  // for a standalone child, whose job outlives the caller's handle.
  for (bool standalone : {false, true}) {
    SCOPED_TRACE(standalone ? "standalone" : "tied to the caller");
    auto r = helper({"hold"});
    r.time_limit = std::chrono::milliseconds(testenv::kLimitToReachMs);
    r.standalone = standalone;
    auto out = must_run(r);
    EXPECT_TRUE(out.timed_out);
    ASSERT_TRUE(out.out.starts_with("held ")) << out.out;
    EXPECT_TRUE(ends(static_cast<DWORD>(std::stoul(out.out.substr(5)))));
  }
}

// Input the child does not take is reported, with the reason in the words
// of every platform; all of it taken, or a run the time limit ended, is not.
TEST(SpawnWin, InputTheChildDoesNotTakeIsReported) {
  const std::string input(8u << 20, 'i');
  auto exits = helper({"exit", "0"});
  exits.input = input;
  for (int i = 0; i < 3; ++i) {
    auto out = must_run(exits);
    EXPECT_TRUE(out.status.success());
    EXPECT_LT(out.input_taken, input.size());
    ASSERT_TRUE(out.input_error);
    EXPECT_EQ(*out.input_error, std::errc::broken_pipe) << out.input_error->message();
  }
  auto copies = helper({"copy"});
  copies.input = std::string(1u << 20, 'c');
  auto all = must_run(copies);
  EXPECT_EQ(all.input_taken, copies.input->size());
  EXPECT_FALSE(all.input_error);
  auto sleeps = helper({"sleep"});
  sleeps.input = input;
  sleeps.time_limit = std::chrono::milliseconds(testenv::kLimitToReachMs);
  auto ended = must_run(sleeps);
  EXPECT_TRUE(ended.timed_out);
  EXPECT_FALSE(ended.input_error);
}

TEST(SpawnWin, EnvironmentIsAWholeSortedBlockWithNamesWithoutCase) {
  auto r = helper({"env"});
  r.base_env = platform::EnvList{{"ZED", "1"}, {"alpha", "a=b c"}, {"Path", "C:\\x"}};
  r.env = {{"PATH", std::string("C:\\y")}, {"ZED", std::nullopt}};
  // Wine's loader adds its own variables (and the system folder's) to every
  // block; Windows adds none.
  std::istringstream lines(must_run(r).out);
  std::string seen;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("WINE") || line.starts_with("SystemDrive=") ||
        line.starts_with("SystemRoot=")) {
      continue;
    }
    seen += line + "\n";
  }
  EXPECT_EQ(seen, "alpha=a=b c\nPATH=C:\\y\n");
}

TEST(SpawnWin, AChildStartsInAFolderOfMoreThan260Characters) {
  testenv::TempDir tmp;
  const std::string name(90, 'w');
  const fs::path deep = tmp.path() / name / name / name;
  fs::create_directories(deep);
  ASSERT_GE(std::wcslen(deep.c_str()), 270u);
  SpawnRequest r = helper({"cwd"});
  r.cwd = deep;
  auto out = must_run(r);
  EXPECT_EQ(out.status.code(), 0);
  // The child may hold the folder by another name of it (its short name, or
  // the long form): named in full, it is the folder asked for.
  ASSERT_TRUE(out.out.ends_with("\n")) << out.out;
  const std::wstring seen(platform::path_from_utf8(out.out.substr(0, out.out.size() - 1)).c_str());
  std::wstring full(32768, L'\0');
  full.resize(GetLongPathNameW(seen.c_str(), full.data(), static_cast<DWORD>(full.size())));
  if (full.starts_with(L"\\\\?\\")) full.erase(0, 4);
  fs::path expected = deep;
  EXPECT_EQ(platform::path_utf8(full), platform::path_utf8(expected.make_preferred())) << out.out;
}

TEST(SpawnWin, ABareNameIsFoundThroughPathAndPathext) {
  testenv::TempDir tmp;
  fs::create_directory(tmp.path() / "bin");
  fs::copy_file(kHelper, tmp.path() / "bin" / "kez-t-probe.exe");
  // One of the same name in the current folder is never taken.
  fs::copy_file(kHelper, tmp.path() / "kez-t-probe.exe");
  std::ofstream(tmp.path() / "bin" / "kez-t-batch.cmd") << "@echo off\r\necho [%1] [%2]\r\n";
  const std::string path = platform::path_utf8(tmp.path() / "bin");

  SpawnRequest r;
  r.program = "kez-t-probe";
  r.args = {"args", "x"};
  r.cwd = tmp.path();
  r.env = {{"PATH", path}, {"PATHEXT", std::string(".COM;.EXE;.CMD")}};
  EXPECT_EQ(must_run(r).out, "[x]\n");
  r.env = {{"PATH", "bin"}};  // a relative folder is not searched
  auto relative = platform::run_captured(r);
  EXPECT_FALSE(relative);

  r.program = "kez-t-batch";
  r.args = {"a b", "c&d"};
  r.env = {{"PATH", path}};
  auto batch = must_run(r);
  EXPECT_EQ(batch.out, "[\"a b\"] [\"c&d\"]\r\n");
  r.args = {"100%", "x"};
  auto refused = platform::run_captured(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, "argument for a batch file");
}

TEST(SpawnWin, TwentyDetachedChildrenRunAndLeaveNothingBehind) {
  testenv::TempDir tmp;
  DWORD handles_before = 0, handles_after = 0;
  GetProcessHandleCount(GetCurrentProcess(), &handles_before);
  std::vector<std::pair<std::uint32_t, fs::path>> started;
  for (int i = 0; i < 20; ++i) {
    auto file = tmp.path() / ("report" + std::to_string(i));
    auto pid = platform::spawn_detached_no_inherit(kHelper, {"report", platform::path_utf8(file)},
                                                   {{"SystemRoot", "C:\\windows"}});
    ASSERT_TRUE(pid) << pid.error();
    started.emplace_back(*pid, file);
  }
  for (const auto& [pid, file] : started) {
    ASSERT_TRUE(testenv::file_appears(file)) << platform::path_utf8(file);
    EXPECT_EQ(testenv::read_text(file), "pid=" + std::to_string(pid) + "\n");
    // Each one ends by itself; none is left running.
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process != nullptr) {
      EXPECT_EQ(WaitForSingleObject(process, static_cast<DWORD>(testenv::kHangMs)), WAIT_OBJECT_0);
      CloseHandle(process);
    }
  }
  GetProcessHandleCount(GetCurrentProcess(), &handles_after);
  EXPECT_EQ(handles_after, handles_before);
}

}  // namespace

namespace {

// The harness's own runs on this platform: lines as they come, the end, and
// a child that outlasts its wait ended whole.
TEST(SpawnWinHarness, BackgroundLinesEndAndKill) {
  testenv::Background lines(kHelper, {"args", "one", "two words"});
  EXPECT_EQ(lines.next_line(), "[one]");
  EXPECT_EQ(lines.next_line(), "[two words]");
  EXPECT_EQ(lines.next_line(), std::nullopt);
  EXPECT_EQ(lines.finish().status, 0);

  testenv::Background err(kHelper, {"nonsense"});
  EXPECT_TRUE(err.wait_for_err("unknown mode"));
  EXPECT_EQ(err.finish().status, 2);

  // The grandchild holds the outputs open: finish past its limit ends the
  // whole job.
  testenv::Background held(kHelper, {"hold"});
  const auto line = held.next_line();
  ASSERT_TRUE(line && line->starts_with("held ")) << line.value_or("");
  held.finish(testenv::kLimitToReachMs);
  EXPECT_TRUE(ends(static_cast<DWORD>(std::stoul(line->substr(5)))));

  testenv::RunOptions fed;
  fed.input = "abc";
  auto ran = testenv::run(kHelper, {"copy"}, fed);
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, "abc");
  EXPECT_EQ(ran.err, "abc");
}

}  // namespace
