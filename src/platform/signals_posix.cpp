#include "platform/signals.hpp"

#include <signal.h>

#include <atomic>

namespace platform::signals {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> g_stop_signal{0};

extern "C" void on_stop(int signo) {
  int none = 0;
  g_stop_signal.compare_exchange_strong(none, signo);
}

}  // namespace

void install_stop_handlers() {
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

int stop_signal() { return g_stop_signal.load(); }

void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace platform::signals
