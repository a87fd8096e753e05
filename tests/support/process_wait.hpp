#pragma once
// Waiting in tests for a process that was just killed to be gone.

#include <chrono>
#include <thread>

#include "platform/process.hpp"
#include "support/test_env.hpp"

namespace testenv {

// True once `pid` no longer names a live process, false if it still does
// when a hang is the only explanation left.
inline bool ends_soon(platform::Pid pid) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangMs);
  while (platform::is_process_alive(pid)) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace testenv
