#pragma once
// Starting a program on Windows without the spawn layer, for the tests and
// helper programs that check the process layer with real processes.

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testenv::win {

// One argument quoted the way the C runtime splits a command line.
inline std::wstring quoted(const std::wstring& arg) {
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

// A started process, its handles closed when it goes.
struct Started {
  PROCESS_INFORMATION info{};
  Started() = default;
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  ~Started() {
    if (info.hProcess != nullptr) CloseHandle(info.hProcess);
    if (info.hThread != nullptr) CloseHandle(info.hThread);
  }
  DWORD pid() const { return info.dwProcessId; }
  // The exit code once it has ended within `ms`; nothing before.
  std::optional<DWORD> wait(DWORD ms) const {
    if (WaitForSingleObject(info.hProcess, ms) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    if (GetExitCodeProcess(info.hProcess, &code) == 0) return std::nullopt;
    return code;
  }
};

// Starts `exe` with `args`, sharing this process's console and handles;
// false when the system refused.
inline bool start(const std::filesystem::path& exe, const std::vector<std::wstring>& args,
                  Started& started) {
  std::wstring line = quoted(exe.wstring());
  for (const auto& arg : args) line += L" " + quoted(arg);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  return CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &started.info) != 0;
}

}  // namespace testenv::win
