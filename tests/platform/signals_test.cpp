#include "platform/signals.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/process_end.hpp"
#include "platform/socket.hpp"
#include "platform/spawn.hpp"
#include "support/test_env.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdio>
#include <filesystem>
#include <thread>

namespace {

namespace sock = platform::socket;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A stop request from another process of this tool (here the test asks
// itself, the way `kez stop` asks a poll) sets the flag and ends a wait on
// the stop wake at once, long before the wait's own end. Run in a child of
// its own, since a stop request is for good.
void stop_request_ends_a_wait() {
  platform::signals::install_stop_handlers();
  if (platform::signals::stop_requested()) std::exit(2);
  if (platform::signals::stop_wake() == platform::signals::kNoWake) std::exit(3);
  auto listener = sock::listen_loopback();
  if (!listener) std::exit(4);
  if (!platform::signals::request_stop(platform::current_pid())) std::exit(5);
  const auto start = Clock::now();
  auto r = sock::accept_within(*listener, milliseconds(testenv::kHangMs),
                               platform::signals::stop_wake());
  if (r.ok() || r.error().kind != sock::SocketError::Kind::TimedOut) std::exit(6);
  if (Clock::now() - start >= milliseconds(testenv::kHangMs)) std::exit(7);
  if (!platform::signals::stop_requested()) std::exit(8);
#ifdef _WIN32
  const char* const kind = "stop request";
#else
  const char* const kind = "signal 15";
#endif
  if (platform::signals::describe_stop_kind(platform::signals::stop_request_kind()) != kind) {
    std::exit(9);
  }
  // A wait that begins after the request ends at once too.
  auto again = sock::accept_within(*listener, milliseconds(testenv::kHangMs),
                                   platform::signals::stop_wake());
  if (again.ok() || Clock::now() - start >= milliseconds(testenv::kHangMs)) std::exit(10);
  std::exit(0);
}

TEST(StopRequest, ReachesTheFlagAndTheWake) {
  EXPECT_EXIT(stop_request_ends_a_wait(), testing::ExitedWithCode(0), "");
}

TEST(StopRequest, AMissingProcessTakesNoRequest) {
  // Far beyond the ids this machine hands out.
  EXPECT_FALSE(platform::signals::request_stop(0x7FFFFFF0u));
}

constexpr const char* kReadyFile = "KEZ_TEST_STOP_READY_FILE";

// Run only as the child of the tests below: waits for a stop request, says
// when it is ready for one, and exits 0 once one came (1 if none came).
TEST(StopRequest, DISABLED_ChildWaitsForAStop) {
  platform::signals::install_stop_handlers();
  auto listener = sock::listen_loopback();
  auto ready = platform::env::get(kReadyFile);
  if (!listener || !ready) std::exit(3);
  if (platform::fs::write_new_file(platform::path_from_utf8(*ready), "ready")) std::exit(4);
  auto r = sock::accept_within(*listener, milliseconds(testenv::kHangMs),
                               platform::signals::stop_wake());
  std::exit(!r.ok() && platform::signals::stop_requested() ? 0 : 1);
}

// A caller that waits for a captured child of this tool (the Psyche wrapper
// for its inner poll) and gets a stop request passes it on as a request: the
// child ends in its own time with its own exit code, instead of being cut
// off wherever it was (between a record's new file and its rename).
int stop_passed_on_to_a_child_of_this_tool() {
  platform::signals::install_stop_handlers();
  testenv::TempDir tmp;
  const auto ready = tmp.path() / "ready";
  if (!platform::env::set(kReadyFile, platform::path_utf8(ready))) return 2;
  const auto self = platform::current_executable();
  if (!self) return 3;
  std::thread asker([&] {
    if (testenv::file_appears(ready)) platform::signals::request_stop(platform::current_pid());
  });
  auto run = platform::spawn_capture_no_inherit(
      *self,
      {"--gtest_also_run_disabled_tests", "--gtest_filter=StopRequest.DISABLED_ChildWaitsForAStop"},
      {});
  asker.join();
  if (!run) return 4;
  if (!std::filesystem::exists(ready)) return 5;
  std::fprintf(stderr, "child exit code %d\n", run->exit_code);
  return run->exit_code == 0 ? 0 : 6;
}

TEST(StopRequest, APassedOnStopLetsACapturedChildOfThisToolEndInItsOwnTime) {
  EXPECT_EXIT(std::exit(stop_passed_on_to_a_child_of_this_tool()), testing::ExitedWithCode(0), "");
}

#ifdef _WIN32

// Run only as the child of the test below: exits 0 when a stop request is
// there as soon as the handlers are installed.
TEST(StopRequest, DISABLED_ChildFindsAStopAtOnce) {
  platform::signals::install_stop_handlers();
  std::exit(platform::signals::stop_requested() ? 0 : 1);
}

// Starts this test program, suspended, to run just the case named.
PROCESS_INFORMATION start_child_case(const wchar_t* name) {
  wchar_t exe[MAX_PATH];
  PROCESS_INFORMATION pi = {};
  if (GetModuleFileNameW(nullptr, exe, MAX_PATH) == 0) return pi;
  std::wstring line = L"\"" + std::wstring(exe) +
                      L"\" --gtest_also_run_disabled_tests --gtest_filter=StopRequest." + name;
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr, &si, &pi)) {
    pi = {};
  }
  return pi;
}

DWORD exit_code_of(PROCESS_INFORMATION& pi) {
  DWORD code = 99;
  if (WaitForSingleObject(pi.hProcess, static_cast<DWORD>(testenv::kHangMs)) == WAIT_OBJECT_0) {
    GetExitCodeProcess(pi.hProcess, &code);
  }
  CloseHandle(pi.hProcess);
  return code;
}

// A stop sent before a process could listen (its parent made the stop event
// for it before it ran, and set it) is there the moment it installs its
// handlers, before it could do anything else.
TEST(StopRequest, AStopSentBeforeTheProcessListenedIsTakenAtOnce) {
  PROCESS_INFORMATION pi = start_child_case(L"DISABLED_ChildFindsAStopAtOnce");
  ASSERT_NE(pi.hProcess, nullptr);
  const std::wstring name = L"Local\\kez-stop-" + std::to_wstring(pi.dwProcessId);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  EXPECT_NE(event, nullptr);
  EXPECT_TRUE(platform::signals::request_stop(pi.dwProcessId));
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  EXPECT_EQ(exit_code_of(pi), 0u);
  if (event) CloseHandle(event);
}

// Ending a held process of this tool asks it to stop first: it ends in its
// own time, with its own exit code, not with the one of a forced end.
TEST(StopRequest, EndingAHeldProcessAsksItToStopFirst) {
  testenv::TempDir tmp;
  const auto ready = tmp.path() / "ready";
  ASSERT_TRUE(platform::env::set(kReadyFile, platform::path_utf8(ready)));
  PROCESS_INFORMATION pi = start_child_case(L"DISABLED_ChildWaitsForAStop");
  ASSERT_NE(pi.hProcess, nullptr);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  EXPECT_TRUE(testenv::file_appears(ready));
  auto held = platform::HeldProcess::hold(pi.dwProcessId);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->end(milliseconds(testenv::kHangMs)));
  EXPECT_EQ(exit_code_of(pi), 0u);
  platform::env::unset(kReadyFile);
}
#endif

}  // namespace
