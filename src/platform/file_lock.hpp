#pragma once
// An exclusive lock between this tool's processes around a read-modify-write
// of a file that is replaced whole by a rename. The lock is held on the
// file's folder, not on the file: the rename puts a new file in place, so a
// lock on the old one would guard nothing, and a lock file beside it would be
// one more file in a folder that others (a project, a git worktree) own.
//
// The lock is advisory: only callers that take it are kept apart.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "common/base/result.hpp"

namespace platform {

class FolderLock {
 public:
  // What the system holds the lock by; kNone when nothing is held.
  using Handle = std::intptr_t;
  static constexpr Handle kNone = -1;

  FolderLock() = default;
  explicit FolderLock(Handle handle) : handle_(handle) {}
  FolderLock(FolderLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock() { release(); }

  bool held() const { return handle_ != kNone; }
  void release();

 private:
  Handle handle_ = kNone;
};

// Takes the exclusive lock of the folder `dir`, waiting at most `limit` for
// another holder to let go (std::errc::timed_out past it). A folder that
// cannot be opened gives the system's error. The lock goes when the object
// goes, and with the process that holds it.
common::Result<FolderLock, std::error_code> lock_folder(const std::filesystem::path& dir,
                                                        std::chrono::milliseconds limit);

// The same lock on a lock file of its own at `path` (made owner-only when
// missing; it stays in place), for a file whose folder holds the files of
// other holders that need not wait for this one. A file that cannot be
// opened or made gives the system's error.
common::Result<FolderLock, std::error_code> lock_file(const std::filesystem::path& path,
                                                      std::chrono::milliseconds limit);

}  // namespace platform
