#include "platform/env.hpp"

#include <windows.h>

#include <cstdlib>

#include "platform/utf16.hpp"

namespace platform::env {

namespace {

std::wstring wide(std::string_view text) {
  std::u16string converted = utf16::from_utf8(text);
  return std::wstring(converted.begin(), converted.end());
}

// The C runtime keeps a copy of the environment of its own, which
// SetEnvironmentVariableW does not touch; it is kept in step for whatever
// reads it. Its setter writes the system's environment too, and it cannot
// hold an empty value (an empty one removes the variable), so it goes first
// and the system's call has the last word: an empty variable reads as unset
// in the runtime's copy only.
void mirror_in_runtime(const std::wstring& name, const std::wstring& value) {
  _wputenv_s(name.c_str(), value.c_str());
}

}  // namespace

std::optional<std::string> get(std::string_view name) {
  const std::wstring key = wide(name);
  std::wstring buffer(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n =
        GetEnvironmentVariableW(key.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    // Too small: n is the size needed, its final NUL included.
    buffer.assign(n, L'\0');
  }
  return utf16::to_utf8_exact(std::u16string(buffer.begin(), buffer.end()));
}

bool set(std::string_view name, std::string_view value) {
  const std::wstring key = wide(name);
  const std::wstring text = wide(value);
  mirror_in_runtime(key, text);
  return SetEnvironmentVariableW(key.c_str(), text.c_str()) != 0;
}

bool unset(std::string_view name) {
  const std::wstring key = wide(name);
  mirror_in_runtime(key, L"");
  return SetEnvironmentVariableW(key.c_str(), nullptr) != 0 ||
         GetLastError() == ERROR_ENVVAR_NOT_FOUND;
}

}  // namespace platform::env
