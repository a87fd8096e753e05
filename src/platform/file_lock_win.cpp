#include <windows.h>

#include "platform/file_lock.hpp"
#include "platform/unavailable.hpp"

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
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kNone;
}

// Locks between processes are not offered on this platform yet.
common::Result<FolderLock, std::error_code> lock_folder(const std::filesystem::path&,
                                                        std::chrono::milliseconds) {
  return common::err(not_available());
}

common::Result<FolderLock, std::error_code> lock_file(const std::filesystem::path&,
                                                      std::chrono::milliseconds) {
  return common::err(not_available());
}

}  // namespace platform
