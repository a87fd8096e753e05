#include "platform/signals.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "platform/process.hpp"
#include "platform/socket.hpp"
#include "support/test_env.hpp"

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
  if (platform::signals::describe_stop_kind(platform::signals::stop_request_kind()).empty()) {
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

}  // namespace
