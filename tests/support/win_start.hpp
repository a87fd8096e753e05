#pragma once
// Starting a program on Windows without the spawn layer, for the tests and
// helper programs that check the process layer with real processes.

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32.hpp"

namespace testenv::win {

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
  std::wstring line;
  platform::win32::append_quoted(line, exe.wstring());
  for (const auto& arg : args) {
    line += L' ';
    platform::win32::append_quoted(line, arg);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  return CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &started.info) != 0;
}

}  // namespace testenv::win
