#include "platform/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

namespace platform::signals {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> g_stop_signal{0};
// The pipe of stop_wake(): the handler writes one byte, which nobody reads.
int g_wake[2] = {-1, -1};

extern "C" void on_stop(int signo) {
  int none = 0;
  g_stop_signal.compare_exchange_strong(none, signo);
  if (g_wake[1] >= 0) {
    const int saved = errno;
    [[maybe_unused]] auto n = ::write(g_wake[1], "s", 1);
    errno = saved;
  }
}

}  // namespace

void install_stop_handlers() {
  if (g_wake[0] < 0) {
    // Non-blocking, so that a handler never waits on a full pipe.
    if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
  }
  struct sigaction action {};
  action.sa_handler = on_stop;
  sigemptyset(&action.sa_mask);
  // Interrupted reads and writes resume, so that an event line is never cut
  // by a stop request; poll() and sleeps still return early.
  action.sa_flags = SA_RESTART;
  sigset_t stops;
  sigemptyset(&stops);
  for (int signo : kStopSignals) {
    sigaction(signo, &action, nullptr);
    sigaddset(&stops, signo);
  }
  // A caller may have started us with these blocked: a request it made
  // before we got here is then pending and is taken now.
  sigprocmask(SIG_UNBLOCK, &stops, nullptr);
}

bool stop_requested() { return g_stop_signal.load() != 0; }

int stop_request_kind() { return g_stop_signal.load(); }

std::string describe_stop_kind(int kind) { return "signal " + std::to_string(kind); }

bool request_stop(std::uint32_t pid) {
  return pid > 1 && pid <= INT32_MAX && ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
}

WakeHandle stop_wake() { return g_wake[0]; }

void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace platform::signals
