#include "platform/process_end.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>

#include "platform/fs.hpp"

namespace platform {

namespace {

std::string proc_entry(Pid pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

// A process descriptor: signals sent through it reach this process only,
// even once its id has been given to another.
// -1 with errno ENOSYS where the system has none.
int open_process_fd(Pid pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  return fd >= 0 ? static_cast<int>(fd) : -1;
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// Sends `signo` to the held process: through its descriptor when there is
// one, which cannot reach a process that took its id over.
bool send_signal(Pid pid, int fd, int signo) {
#ifdef SYS_pidfd_send_signal
  if (fd >= 0) return ::syscall(SYS_pidfd_send_signal, fd, signo, nullptr, 0) == 0;
#endif
  return ::kill(static_cast<pid_t>(pid), signo) == 0;
}

}  // namespace

std::string program_base_name(const std::string& exe) {
  std::string_view name(exe);
  constexpr std::string_view kDeleted = " (deleted)";
  if (name.ends_with(kDeleted)) name.remove_suffix(kDeleted.size());
  auto slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return std::string(name);
}

std::optional<HeldProcess> HeldProcess::hold(Pid pid) {
  if (pid <= 1 || pid > static_cast<Pid>(INT_MAX)) return std::nullopt;
  if (pid == current_pid() || static_cast<pid_t>(pid) == ::getpgrp()) return std::nullopt;
  int fd = open_process_fd(pid);
  if (fd < 0) {
    // Without process descriptors the id is all there is.
    if (errno != ENOSYS || !is_process_alive(pid)) return std::nullopt;
  }
  HeldProcess held(pid, fd);
  if (!held.running()) return std::nullopt;
  return held;
}

HeldProcess::~HeldProcess() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
}

bool HeldProcess::running() const {
  if (handle_ == kNone) return is_process_alive(pid_);
  // The descriptor turns readable when the process ends.
  pollfd p{static_cast<int>(handle_), POLLIN, 0};
  int n = ::poll(&p, 1, 0);
  return n == 0;
}

std::optional<ProcessImage> HeldProcess::image() const {
  ProcessImage image;
  char buf[4096];
  const std::string exe_link = proc_entry(pid_, "exe");
  ssize_t n = ::readlink(exe_link.c_str(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  image.exe.assign(buf, static_cast<std::size_t>(n));
  std::string cmdline;
  if (fs::read_whole_file(proc_entry(pid_, "cmdline"), cmdline, fs::ReadKinds::AnyButFolders)) {
    return std::nullopt;
  }
  // Empty for a process in the middle of starting another program (and for
  // the system's own threads): nothing to tell yet.
  if (cmdline.empty()) return std::nullopt;
  std::string_view rest(cmdline);
  while (!rest.empty()) {
    auto end = rest.find('\0');
    image.argv.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // What was read belongs to the held process only while it still runs: once
  // it has ended, its id may already name another.
  if (!running()) return std::nullopt;
  return image;
}

bool HeldProcess::wait_end(std::chrono::milliseconds limit) const {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (!running()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (handle_ != kNone) {
      pollfd p{static_cast<int>(handle_), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

bool HeldProcess::end(std::chrono::milliseconds grace) {
  if (!running()) return true;
  if (send_signal(pid_, static_cast<int>(handle_), SIGTERM) && wait_end(grace)) return true;
  if (!running()) return true;
  (void)send_signal(pid_, static_cast<int>(handle_), SIGKILL);
  // A killed process is gone within moments; the wait only bounds a system
  // that does not say so.
  return wait_end(std::chrono::seconds(5));
}

}  // namespace platform
