#include <windows.h>

#include <atomic>

#include "platform/signals.hpp"

namespace platform::signals {

namespace {

std::atomic<int> g_stop_signal{0};

// Interrupt, break, closing of the console, log-off and shut-down: each only
// sets the flag, and the process goes on to end in its own time.
BOOL WINAPI on_console_event(DWORD event) {
  int none = 0;
  g_stop_signal.compare_exchange_strong(none, static_cast<int>(event) + 1);
  return TRUE;
}

}  // namespace

void install_stop_handlers() { SetConsoleCtrlHandler(on_console_event, TRUE); }

bool stop_requested() { return g_stop_signal.load() != 0; }

int stop_request_kind() { return g_stop_signal.load(); }

// A wait that a stop request wakes is not offered here yet.
WakeHandle stop_wake() { return kNoWake; }

// Windows ends no process for a write to a closed pipe: the write fails.
void ignore_broken_pipe() {}

}  // namespace platform::signals
