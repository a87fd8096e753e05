#include "platform/process_end.hpp"
#include "platform/signals.hpp"
#include "platform/win32.hpp"

namespace platform {

std::string program_base_name(const std::string& exe) {
  auto sep = exe.find_last_of("\\/");
  return sep == std::string::npos ? exe : exe.substr(sep + 1);
}

std::optional<HeldProcess> HeldProcess::hold(Pid pid) {
  if (pid <= 1 || pid > 0x7fffffffu || pid == current_pid()) return std::nullopt;
  // The handle keeps the process object, and so its id, from passing to
  // another process until it is closed.
  HANDLE h =
      OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return std::nullopt;
  HeldProcess held(pid, reinterpret_cast<Handle>(h));
  if (!held.running()) return std::nullopt;
  return held;
}

HeldProcess::~HeldProcess() {
  if (handle_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool HeldProcess::running() const {
  return WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), 0) == WAIT_TIMEOUT;
}

// Another process's arguments are not read on this platform yet, and a
// caller that matches on them must not take a program file alone for them.
std::optional<ProcessImage> HeldProcess::image() const { return std::nullopt; }

bool HeldProcess::wait_end(std::chrono::milliseconds limit) const {
  const auto ms = static_cast<DWORD>(std::min<long long>(limit.count(), 0x7fffffff));
  return WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), ms) == WAIT_OBJECT_0;
}

namespace {

// Asks the process to stop by the means this tool's processes listen for (its
// stop event); false when no request reached it: a process that is not this
// tool's, or has not begun to listen, is ended at once.
bool ask_to_stop(Pid pid) { return signals::request_stop(pid); }

}  // namespace

bool HeldProcess::end(std::chrono::milliseconds grace) {
  if (!running()) return true;
  if (ask_to_stop(pid_) && wait_end(grace)) return true;
  if (TerminateProcess(reinterpret_cast<HANDLE>(handle_), 1) == 0 && running()) return false;
  // An ended process is gone within moments; the wait only bounds a system
  // that does not say so.
  return wait_end(std::chrono::seconds(5));
}

}  // namespace platform
