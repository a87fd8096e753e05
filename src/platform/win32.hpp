#pragma once
// Small pieces the Windows twins share: a handle closed when it goes, the
// system's last error, a process start, a path in the form long paths need,
// and the system's UTF-16 text as UTF-8.

#include <windows.h>

#include <sddl.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform::win32 {

// A kernel handle, closed when the object goes. Both "no handle" values of
// the system (null and INVALID_HANDLE_VALUE) count as none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = other.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  bool ok() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  // Closes now; false when the system reports the close failed.
  bool close() {
    if (!ok()) return true;
    return CloseHandle(release()) != 0;
  }

 private:
  void reset() {
    if (ok()) CloseHandle(h_);
    h_ = nullptr;
  }
  HANDLE h_ = nullptr;
};

// The system's last error, as the portable code where one fits (so that a
// message reads the same on every platform: "No such file or directory"),
// else as the system's own.
inline std::error_code last_error() {
  const std::error_code ec(static_cast<int>(GetLastError()), std::system_category());
  const std::error_condition portable = ec.default_error_condition();
  if (portable.category() == std::generic_category()) {
    return {portable.value(), std::generic_category()};
  }
  return ec;
}

// CreateProcessW with a copy of `command_line` (the call may write into
// it). Under wine on a busy machine a start now and then fails with an
// internal error before the program has run at all; nothing happened, so it
// is tried again twice, 50 ms apart, before the failure stands (the last
// error is then the system's).
inline BOOL create_process(const wchar_t* application, const std::wstring& command_line,
                           BOOL inherit_handles, DWORD flags, void* environment, const wchar_t* cwd,
                           STARTUPINFOW* startup, PROCESS_INFORMATION* pi) {
  constexpr int kTries = 3;
  for (int tries = 1;; ++tries) {
    std::wstring line = command_line;
    if (CreateProcessW(application, line.data(), nullptr, nullptr, inherit_handles, flags,
                       environment, cwd, startup, pi)) {
      return TRUE;
    }
    if (GetLastError() != ERROR_INTERNAL_ERROR || tries == kTries) return FALSE;
    Sleep(50);
  }
}

// The user the process behind `process` runs as: its security id as text.
// Nothing when its token cannot be read (another user's process, or one
// running at a higher integrity level than this one: the token of an
// elevated process refuses a process that is not).
inline std::optional<std::wstring> user_sid_of(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return std::nullopt;
  Handle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return std::nullopt;
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(user->User.Sid, &text)) return std::nullopt;
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

// Waits `ms` milliseconds, as asked: a plain Sleep of a few milliseconds
// lasts a whole timer tick (about 15.6 ms) unless the process asks the whole
// system for finer ticks. A high-resolution timer (Windows 10 1803 and
// later) keeps to the time asked; a system without one sleeps.
inline void pause_for(DWORD ms) {
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
  constexpr DWORD CREATE_WAITABLE_TIMER_HIGH_RESOLUTION = 0x00000002;
#endif
  HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                        TIMER_ALL_ACCESS);
  if (timer != nullptr) {
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(ms) * 10000;  // relative, in 100 ns
    const bool set = SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) != 0;
    if (set) WaitForSingleObject(timer, INFINITE);
    CloseHandle(timer);
    if (set) return;
  }
  Sleep(ms);
}

// The path as the system's file calls take it whatever its length. One of
// 248 characters or more whole (the most a folder may have and still take an
// 8.3 name inside it, below MAX_PATH) is made absolute and given the
// extended-length prefix, with which the calls neither shorten nor limit it:
// an application manifest lifts the limit only where the system's long-path
// setting is on, and never for a relative path, nor for a child's current
// folder. Shorter paths are handed over as they are, so that nothing changes
// for them.
inline std::wstring long_form(const std::filesystem::path& path) {
  constexpr std::size_t kLimit = MAX_PATH - 12;
  const std::wstring given(path.c_str());
  if (given.starts_with(L"\\\\?\\") || given.starts_with(L"\\\\.\\")) return given;
  const bool absolute =
      given.size() >= 3 && given[1] == L':' && (given[2] == L'\\' || given[2] == L'/');
  if (given.empty() || (absolute && given.size() < kLimit)) return given;
  // The full path with the system's own reading: "/" as "\\", "." and ".."
  // taken out, a relative path joined to the current folder.
  std::wstring full(given.size() + MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return given;
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  if (full.size() < kLimit) return given;
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// UTF-8 from the system's UTF-16 text; an unpaired surrogate becomes U+FFFD.
inline std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int wide = static_cast<int>(text.size());
  const int bytes =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), wide, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), wide, out.data(), bytes, nullptr, nullptr);
  return out;
}

}  // namespace platform::win32

// --- Command lines -------------------------------------------------------

namespace platform::win32 {

// Appends one argument between double quotes so that the C runtime's parser
// of a command line gives it back unchanged: a run of backslashes is doubled
// before a quote (which is itself escaped) and before the closing quote;
// everywhere else backslashes are literal.
inline void append_quoted(std::wstring& line, std::wstring_view arg) {
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

}  // namespace platform::win32
