#pragma once
// Ending another process that a record names, safely: the process is held
// from the moment it is looked at until it is ended, so that its id cannot
// pass to another process in between, and ids that can only be a mistake
// (the system's first process, this process, an id that stands for the
// caller's own group of processes) are refused outright.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace platform {

// What a running process was started as.
struct ProcessImage {
  std::string exe;                // its program file, as the system names it
  std::vector<std::string> argv;  // its arguments, the first being the name it was started under
};

// The program file's name without its folders, and without the mark the
// system adds to a program file that was replaced or removed since it started
// (" (deleted)").
std::string program_base_name(const std::string& exe);

// A process held by its id.
class HeldProcess {
 public:
  // Nothing when there is no such running process, or when the id is one this
  // tool never ends: 1 or less, beyond the signed range, the calling process
  // itself, or (where the system groups processes under one id) the id of the
  // group the caller belongs to.
  static std::optional<HeldProcess> hold(Pid pid);

  HeldProcess(HeldProcess&& other) noexcept : pid_(other.pid_), handle_(other.handle_) {
    other.handle_ = kNone;
  }
  HeldProcess& operator=(HeldProcess&&) = delete;
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;
  ~HeldProcess();

  Pid pid() const { return pid_; }
  // True until the process has ended.
  bool running() const;
  // What the held process was started as; nothing when it has ended or the
  // system does not tell (another user's process, for one).
  std::optional<ProcessImage> image() const;
  // Asks the process to end (a request it may handle, so that it can clean
  // up), and ends it at once when it is still running after `grace`. True
  // once it has ended.
  bool end(std::chrono::milliseconds grace);

 private:
  // What the system holds the process by, where it offers that; kNone when
  // only the id is held.
  using Handle = std::intptr_t;
  static constexpr Handle kNone = -1;

  HeldProcess(Pid pid, Handle handle) : pid_(pid), handle_(handle) {}
  // Waits at most `limit` for the end; true when it came.
  bool wait_end(std::chrono::milliseconds limit) const;

  Pid pid_ = 0;
  Handle handle_ = kNone;
};

}  // namespace platform
