#include <windows.h>

#include <cstdint>
#include <string>
#include <thread>

#include "platform/file_lock.hpp"
#include "platform/win32.hpp"

// A lock file is locked with LockFileEx, which the system drops with the
// handle, and so with the process. A folder cannot be locked that way (the
// system refuses a lock on a folder handle), so its lock is a named mutex
// keyed by the folder's path: a mutex whose holder died without letting go is
// reported abandoned to the next taker, who then holds it.
//
// A mutex belongs to the thread that took it and is let go by that thread
// only: a folder lock is released on the thread that took it. The handle of a
// mutex is told from that of a file by its lowest bit, which no handle has.
namespace platform {

namespace {

constexpr FolderLock::Handle kMutexBit = 1;

HANDLE handle_of(FolderLock::Handle h) { return reinterpret_cast<HANDLE>(h & ~kMutexBit); }

std::error_code timed_out() { return std::make_error_code(std::errc::timed_out); }

// The mutex's name: the folder's full path, letter case folded as the file
// system folds it, hashed to fit the length a name may have.
std::wstring folder_mutex_name(const std::wstring& full_path) {
  std::wstring folded = full_path;
  while (folded.size() > 3 && (folded.back() == L'\\' || folded.back() == L'/')) folded.pop_back();
  for (auto& c : folded) {
    if (c == L'/') c = L'\\';
  }
  if (!folded.empty()) {
    // The invariant upper case of the system's own tables, independent of
    // the user's language (and served by kernel32, not user32).
    LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, folded.data(),
                  static_cast<int>(folded.size()), folded.data(), static_cast<int>(folded.size()),
                  nullptr, nullptr, 0);
  }
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a over the UTF-16 units
  for (wchar_t c : folded) {
    hash ^= static_cast<std::uint16_t>(c);
    hash *= 1099511628211ull;
  }
  wchar_t hex[17];
  for (int i = 15; i >= 0; --i, hash >>= 4) hex[i] = L"0123456789abcdef"[hash & 0xF];
  hex[16] = L'\0';
  return std::wstring(L"Local\\kez-folder-") + hex;
}

}  // namespace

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
  if (handle_ & kMutexBit) ReleaseMutex(handle_of(handle_));
  // Closing the file's handle drops its lock.
  CloseHandle(handle_of(handle_));
  handle_ = kNone;
}

common::Result<FolderLock, std::error_code> lock_folder(const std::filesystem::path& dir,
                                                        std::chrono::milliseconds limit) {
  // The folder must be there, as a folder, like any folder that is opened.
  const DWORD attributes = GetFileAttributesW(win32::long_form(dir).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return common::err(win32::last_error());
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return common::err(std::make_error_code(std::errc::not_a_directory));
  }
  DWORD size = GetFullPathNameW(dir.c_str(), 0, nullptr, nullptr);
  if (size == 0) return common::err(win32::last_error());
  std::wstring full(size, L'\0');
  size = GetFullPathNameW(dir.c_str(), size, full.data(), nullptr);
  if (size == 0) return common::err(win32::last_error());
  full.resize(size);

  win32::Handle mutex(CreateMutexW(nullptr, FALSE, folder_mutex_name(full).c_str()));
  if (!mutex.ok()) return common::err(win32::last_error());
  const auto ms = limit.count() <= 0 ? 0 : limit.count();
  const DWORD wait = ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
  switch (WaitForSingleObject(mutex.get(), wait)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // its holder ended without letting go: ours now
      return FolderLock(reinterpret_cast<FolderLock::Handle>(mutex.release()) | kMutexBit);
    case WAIT_TIMEOUT: return common::err(timed_out());
    default: return common::err(win32::last_error());
  }
}

common::Result<FolderLock, std::error_code> lock_file(const std::filesystem::path& path,
                                                      std::chrono::milliseconds limit) {
  // Readers, writers and renames of others are not shut out: only the lock
  // keeps holders apart. The handle is not inherited by children.
  HANDLE file = CreateFileW(win32::long_form(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return common::err(win32::last_error());
  FolderLock lock(reinterpret_cast<FolderLock::Handle>(file));
  // Polled rather than blocking, so that the wait has an end even when the
  // holder is stuck.
  const auto give_up = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    OVERLAPPED at = {};
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      return lock;
    }
    const DWORD why = GetLastError();
    if (why != ERROR_LOCK_VIOLATION && why != ERROR_IO_PENDING) {
      return common::err(win32::last_error());
    }
    if (std::chrono::steady_clock::now() >= give_up) return common::err(timed_out());
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
}

}  // namespace platform
