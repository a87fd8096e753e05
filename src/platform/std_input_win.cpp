#include <windows.h>

#include <algorithm>
#include <thread>

#include "platform/std_input.hpp"

namespace platform {

std::optional<std::string> read_stdin_within(std::size_t limit, std::chrono::milliseconds wait) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return std::nullopt;
  const DWORD type = GetFileType(in);
  DWORD mode = 0;
  if (type == FILE_TYPE_CHAR && GetConsoleMode(in, &mode) != 0) return std::nullopt;
  const bool pipe = type == FILE_TYPE_PIPE;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::string text;
  char buffer[65536];
  for (;;) {
    DWORD want = sizeof buffer;
    if (pipe) {
      // A pipe is only read once it holds bytes or its writers have gone, so
      // that a silent one held open cannot keep the read past the deadline.
      DWORD ready = 0;
      if (PeekNamedPipe(in, nullptr, 0, nullptr, &ready, nullptr) == 0) {
        if (GetLastError() == ERROR_BROKEN_PIPE) return text;
        return std::nullopt;
      }
      if (ready == 0) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      want = std::min<DWORD>(want, ready);
    } else if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    DWORD got = 0;
    if (ReadFile(in, buffer, want, &got, nullptr) == 0) {
      if (GetLastError() == ERROR_BROKEN_PIPE) return text;
      return std::nullopt;
    }
    if (got == 0) return text;
    text.append(buffer, got);
    if (text.size() > limit) return std::nullopt;
  }
}

}  // namespace platform
