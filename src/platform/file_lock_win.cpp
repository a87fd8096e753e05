#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/file_lock.hpp"
#include "platform/win32.hpp"

// Every lock is a named mutex keyed by the identity of what it locks (the
// folder, or the lock file): a wait on it has a deadline and ends the moment
// the holder lets go, and a mutex whose holder died without letting go is
// reported abandoned to the next taker, who then holds it. A lock file is
// also locked with LockFileEx, which the system drops with the handle, so
// that it keeps out an older kez that knows only that lock; a folder cannot
// be locked that way (the system refuses a lock on a folder handle).
//
// A mutex belongs to the thread that took it and is let go by that thread
// only: a lock is released on the thread that took it. What the lock holds
// (the mutex, and the lock file's handle) lies in a small record, its
// address told from that of nothing by its lowest bit.
namespace platform {

namespace {

struct Held {
  HANDLE mutex = nullptr;
  HANDLE file = nullptr;  // a lock file's, whose lock goes when it is closed
};

FolderLock::Handle handle_of(Held* held) { return reinterpret_cast<FolderLock::Handle>(held); }
Held* held_of(FolderLock::Handle h) { return reinterpret_cast<Held*>(h); }

std::error_code timed_out() { return std::make_error_code(std::errc::timed_out); }

std::wstring hex_of(const unsigned char* bytes, std::size_t count) {
  std::wstring text;
  for (std::size_t i = 0; i < count; ++i) {
    text += L"0123456789abcdef"[bytes[i] >> 4];
    text += L"0123456789abcdef"[bytes[i] & 0xF];
  }
  return text;
}

// An entry's identity: its volume and its number on that volume, the same
// however it is reached (a short name, a junction, a drive letter
// made with subst, another letter case). Volumes that number files in 128
// bits say so through FileIdInfo; the older call gives 64.
std::wstring identity_of(HANDLE entry) {
  FILE_ID_INFO id{};
  if (GetFileInformationByHandleEx(entry, FileIdInfo, &id, sizeof id) != 0) {
    return hex_of(reinterpret_cast<const unsigned char*>(&id.VolumeSerialNumber),
                  sizeof id.VolumeSerialNumber) +
           L"-" + hex_of(id.FileId.Identifier, sizeof id.FileId.Identifier);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(entry, &info) == 0) return {};
  const std::uint64_t index =
      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return hex_of(reinterpret_cast<const unsigned char*>(&info.dwVolumeSerialNumber),
                sizeof info.dwVolumeSerialNumber) +
         L"-" + hex_of(reinterpret_cast<const unsigned char*>(&index), sizeof index);
}

// The mutex is made in the namespace that every logon session shares, so
// that this user's processes of a desktop, an SSH login and a scheduled
// task keep each other out; its name holds this user's id, and its access
// list admits this user and the system only. Its label is the ordinary
// (medium) level, so that this user's elevated processes and the others
// share it whichever made it. A name another user took first refuses us:
// the lock is then not taken, with the system's error.
class MutexAccess {
 public:
  explicit MutexAccess(const std::wstring& user) {
    if (user.empty()) return;
    const std::wstring sddl = L"D:P(A;;GA;;;" + user + L")(A;;GA;;;SY)S:(ML;;NW;;;ME)";
    ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                         &descriptor_, nullptr);
  }
  MutexAccess(const MutexAccess&) = delete;
  MutexAccess& operator=(const MutexAccess&) = delete;
  ~MutexAccess() {
    if (descriptor_ != nullptr) LocalFree(descriptor_);
  }
  SECURITY_ATTRIBUTES* attributes() {
    if (descriptor_ == nullptr) return nullptr;
    attributes_ = {sizeof attributes_, descriptor_, FALSE};
    return &attributes_;
  }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

DWORD wait_of(std::chrono::milliseconds limit) {
  const auto ms = limit.count() <= 0 ? 0 : limit.count();
  return ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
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
  Held* held = held_of(handle_);
  // Closing the file's handle drops its lock.
  if (held->file != nullptr) CloseHandle(held->file);
  ReleaseMutex(held->mutex);
  CloseHandle(held->mutex);
  delete held;
  handle_ = kNone;
}

namespace {

// Takes the mutex that stands for the entry open at `entry` (a folder, or a
// lock file), waiting at most `limit`.
common::Result<win32::Handle, std::error_code> take_mutex(HANDLE entry, const wchar_t* kind,
                                                          std::chrono::milliseconds limit) {
  const std::wstring identity = identity_of(entry);
  if (identity.empty()) return common::err(win32::last_error());
  const std::wstring user = win32::user_sid_of(GetCurrentProcess()).value_or(L"");
  MutexAccess access(user);
  const std::wstring name = L"Global\\kez-" + std::wstring(kind) + L"-" + user + L"-" + identity;
  win32::Handle mutex(CreateMutexW(access.attributes(), FALSE, name.c_str()));
  if (!mutex.ok()) return common::err(win32::last_error());
  switch (WaitForSingleObject(mutex.get(), wait_of(limit))) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // its holder ended without letting go: ours now
      return mutex;
    case WAIT_TIMEOUT: return common::err(timed_out());
    default: return common::err(win32::last_error());
  }
}

}  // namespace

common::Result<FolderLock, std::error_code> lock_folder(const std::filesystem::path& dir,
                                                        std::chrono::milliseconds limit) {
  // The folder must be there, as a folder, like any folder that is opened.
  // Opened for its attributes only, sharing everything, it keeps no one out.
  win32::Handle folder(CreateFileW(win32::long_form(dir).c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!folder.ok()) return common::err(win32::last_error());
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(folder.get(), &info) == 0) return common::err(win32::last_error());
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return common::err(std::make_error_code(std::errc::not_a_directory));
  }
  auto mutex = take_mutex(folder.get(), L"folder", limit);
  if (!mutex) return common::err(mutex.error());
  return FolderLock(handle_of(new Held{mutex->release(), nullptr}));
}

common::Result<FolderLock, std::error_code> lock_file(const std::filesystem::path& path,
                                                      std::chrono::milliseconds limit) {
  // Readers, writers and renames of others are not shut out: only the lock
  // keeps holders apart. The handle is not inherited by children.
  win32::Handle file(CreateFileW(win32::long_form(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.ok()) return common::err(win32::last_error());
  const auto give_up = std::chrono::steady_clock::now() + limit;
  auto mutex = take_mutex(file.get(), L"file", limit);
  if (!mutex) return common::err(mutex.error());
  // Holders that take the mutex first find the file's lock free; only an
  // older kez, which knows the file's lock alone, can hold it now. It is
  // looked at again, after pauses, until the deadline.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    OVERLAPPED at = {};
    if (LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      return FolderLock(handle_of(new Held{mutex->release(), file.release()}));
    }
    const DWORD why = GetLastError();
    if (why != ERROR_LOCK_VIOLATION && why != ERROR_IO_PENDING) {
      ReleaseMutex(mutex->get());
      SetLastError(why);
      return common::err(win32::last_error());
    }
    if (std::chrono::steady_clock::now() >= give_up) {
      ReleaseMutex(mutex->get());
      return common::err(timed_out());
    }
    win32::pause_for(static_cast<DWORD>(pause.count()));
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
}

}  // namespace platform
