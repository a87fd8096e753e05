#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "platform/std_input.hpp"
#include "platform/win32.hpp"

namespace platform {

namespace {

// What the reading thread found; shared with it, since a thread that cannot
// be called back from a read that never ends is left to end with the process.
struct Reading {
  HANDLE in = nullptr;
  std::size_t limit = 0;
  std::atomic<bool> stop{false};
  std::string text;
  bool ok = true;  // false: a read failed, or more than `limit` came
};

// Reads to the end, blocking in each read: a pipe without overlapped reads
// offers nothing to wait on but the thread that reads it.
DWORD WINAPI read_all(void* arg) {
  std::shared_ptr<Reading> reading(*static_cast<std::shared_ptr<Reading>*>(arg));
  delete static_cast<std::shared_ptr<Reading>*>(arg);
  char buffer[65536];
  while (!reading->stop.load()) {
    DWORD got = 0;
    if (ReadFile(reading->in, buffer, sizeof buffer, &got, nullptr) == 0) {
      // A pipe whose writers have all gone is at its end.
      reading->ok = GetLastError() == ERROR_BROKEN_PIPE;
      return 0;
    }
    if (got == 0) return 0;
    reading->text.append(buffer, got);
    if (reading->text.size() > reading->limit) {
      reading->ok = false;
      return 0;
    }
  }
  reading->ok = false;
  return 0;
}

// A pipe read on a thread of its own, which this one waits for with the
// deadline: the wait ends the moment the last bytes come, not at the next
// look of a poll (a short sleep lasts a whole timer tick, about 15.6 ms,
// on Windows unless the process asks for finer ticks).
std::optional<std::string> read_pipe(HANDLE in, std::size_t limit, std::chrono::milliseconds wait) {
  // Most writers have written everything, and gone, by the time the reader
  // looks: that much is read here, without a thread.
  auto reading = std::make_shared<Reading>();
  reading->in = in;
  reading->limit = limit;
  for (;;) {
    DWORD ready = 0;
    if (PeekNamedPipe(in, nullptr, 0, nullptr, &ready, nullptr) == 0) {
      if (GetLastError() == ERROR_BROKEN_PIPE) return std::move(reading->text);
      return std::nullopt;
    }
    if (ready == 0) break;
    char buffer[65536];
    DWORD got = 0;
    if (ReadFile(in, buffer, std::min<DWORD>(ready, sizeof buffer), &got, nullptr) == 0) {
      if (GetLastError() == ERROR_BROKEN_PIPE) return std::move(reading->text);
      return std::nullopt;
    }
    reading->text.append(buffer, got);
    if (reading->text.size() > limit) return std::nullopt;
  }
  auto* handed = new std::shared_ptr<Reading>(reading);
  win32::Handle thread(CreateThread(nullptr, 64 * 1024, read_all, handed,
                                    STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  if (!thread.ok()) {
    delete handed;
    return std::nullopt;
  }
  const auto ms = std::max<std::chrono::milliseconds::rep>(wait.count(), 0);
  const DWORD timeout = ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
  if (WaitForSingleObject(thread.get(), timeout) == WAIT_OBJECT_0) {
    if (!reading->ok) return std::nullopt;
    return std::move(reading->text);
  }
  // Past the deadline: the read in progress is called off. The thread may be
  // between two reads, where there is nothing to call off; it sees the stop
  // before its next one, or is called off in that one. A system that cannot
  // call a read off leaves the thread to end with the process.
  reading->stop.store(true);
  for (int tries = 0; tries < 20; ++tries) {
    CancelSynchronousIo(thread.get());
    if (WaitForSingleObject(thread.get(), 5) == WAIT_OBJECT_0) break;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_stdin_within(std::size_t limit, std::chrono::milliseconds wait) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return std::nullopt;
  const DWORD type = GetFileType(in);
  DWORD mode = 0;
  if (type == FILE_TYPE_CHAR && GetConsoleMode(in, &mode) != 0) return std::nullopt;
  if (type == FILE_TYPE_PIPE) return read_pipe(in, limit, wait);
  // A file or a device is read as it is; it never holds the reader waiting.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::string text;
  char buffer[65536];
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    DWORD got = 0;
    if (ReadFile(in, buffer, sizeof buffer, &got, nullptr) == 0) {
      if (GetLastError() == ERROR_BROKEN_PIPE) return text;
      return std::nullopt;
    }
    if (got == 0) return text;
    text.append(buffer, got);
    if (text.size() > limit) return std::nullopt;
  }
}

}  // namespace platform
