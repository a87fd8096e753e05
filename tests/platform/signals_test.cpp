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
#include "support/test_env.hpp"

#ifdef _WIN32
#include <windows.h>

#include <filesystem>
#include <thread>
#endif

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

#ifdef _WIN32
constexpr const char* kReadyFile = "KEZ_TEST_STOP_READY_FILE";

// Run only as the child of the test below: waits for a stop request, says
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

// Ending a held process of this tool asks it to stop first: it ends in its
// own time, with its own exit code, not with the one of a forced end.
TEST(StopRequest, EndingAHeldProcessAsksItToStopFirst) {
  testenv::TempDir tmp;
  const auto ready = tmp.path() / "ready";
  ASSERT_TRUE(platform::env::set(kReadyFile, platform::path_utf8(ready)));
  wchar_t exe[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, exe, MAX_PATH), 0u);
  std::wstring line = L"\"" + std::wstring(exe) +
                      L"\" --gtest_also_run_disabled_tests"
                      L" --gtest_filter=StopRequest.DISABLED_ChildWaitsForAStop";
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                             nullptr, nullptr, &si, &pi));
  CloseHandle(pi.hThread);
  for (auto start = Clock::now();
       !std::filesystem::exists(ready) && Clock::now() - start < milliseconds(testenv::kHangMs);) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(std::filesystem::exists(ready));
  auto held = platform::HeldProcess::hold(pi.dwProcessId);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->end(milliseconds(testenv::kHangMs)));
  DWORD code = 99;
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, static_cast<DWORD>(testenv::kHangMs)), WAIT_OBJECT_0);
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 0u);
  CloseHandle(pi.hProcess);
  platform::env::unset(kReadyFile);
}
#endif

}  // namespace
