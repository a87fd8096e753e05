/*
 * Holds an exclusive flock on an open descriptor and lets it go by closing that descriptor. The
 * two lock functions differ only in what they open; take() does the waiting and hands the
 * descriptor to the FolderLock it returns.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace platform {

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

void FolderLock::release() {
  if (handle_ == kNone) return;
  // Closing the descriptor drops the lock.
  ::close(static_cast<int>(handle_));
  handle_ = kNone;
}

namespace {

common::Result<FolderLock, std::error_code> take(int fd, std::chrono::milliseconds limit) {
  if (fd < 0) return common::err(std::error_code(errno, std::generic_category()));
  // Owns the descriptor from here on, so every error return below closes it.
  FolderLock lock(fd);
  // Polled rather than blocking, so that the wait has an end even when the
  // holder is stuck.
  const auto give_up = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return common::err(std::error_code(errno, std::generic_category()));
    // Checked only after a failed try, so a zero limit still gets one attempt.
    if (std::chrono::steady_clock::now() >= give_up) {
      return common::err(std::make_error_code(std::errc::timed_out));
    }
    std::this_thread::sleep_for(pause);
    // Sleeps run 1, 2, 4, 8, 16, then 32 ms for good, since the test precedes the doubling.
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
}

}  // namespace

common::Result<FolderLock, std::error_code> lock_folder(const std::filesystem::path& dir,
                                                        std::chrono::milliseconds limit) {
  // A flock belongs to the open file description: without O_CLOEXEC, a program started meanwhile
  // would keep the lock after release().
  return take(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), limit);
}

common::Result<FolderLock, std::error_code> lock_file(const std::filesystem::path& path,
                                                      std::chrono::milliseconds limit) {
  return take(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600), limit);
}

}  // namespace platform
