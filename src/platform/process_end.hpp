#pragma once
// Ending another process that a record names, safely: the process is held
// from the moment it is looked at until it is signalled, so that its id
// cannot pass to another process in between, and ids that can only be a
// mistake (the system's first process, this process, this process's group)
// are refused outright.

#include <chrono>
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
  // itself or the leader of its process group.
  static std::optional<HeldProcess> hold(Pid pid);

  HeldProcess(HeldProcess&& other) noexcept : pid_(other.pid_), fd_(other.fd_) { other.fd_ = -1; }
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
  // Asks the process to end (a terminate request it may handle, so that it
  // can clean up), and ends it at once when it is still running after
  // `grace`. True once it has ended.
  bool end(std::chrono::milliseconds grace);

 private:
  HeldProcess(Pid pid, int fd) : pid_(pid), fd_(fd) {}
  bool signal(int signo) const;
  // Waits at most `limit` for the end; true when it came.
  bool wait_end(std::chrono::milliseconds limit) const;

  Pid pid_ = 0;
  int fd_ = -1;  // a descriptor of the process where the system offers one
};

}  // namespace platform
