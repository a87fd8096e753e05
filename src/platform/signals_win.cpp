// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/signals.hpp"
#include "platform/win32.hpp"

// Stop requests come two ways: console events (Ctrl-C, Ctrl-Break, the
// console closed), which the system delivers on a thread of its own, and a
// named event per process that another process of this tool sets. (Log-off
// and shut-down reach only services: a program of the user's session is
// ended by then without a word.) Both set the flag and write a byte to a loopback socket that waits
// in WSAPoll watch beside their own sockets.
namespace platform::signals {

namespace {

// The kinds: a console event's number plus one, and one for the request of
// another process.
constexpr int kRequestKind = 100;
// A child ended outright (its job terminated), numbered as a kill is where
// processes are ended by signals.
constexpr int kForcedEnd = 9;

std::atomic<int> g_stop_kind{0};
SOCKET g_wake_read = INVALID_SOCKET;
SOCKET g_wake_write = INVALID_SOCKET;

void on_stop(int kind) {
  int none = 0;
  g_stop_kind.compare_exchange_strong(none, kind);
  // Non-blocking: a full buffer already wakes every wait.
  if (g_wake_write != INVALID_SOCKET) ::send(g_wake_write, "s", 1, 0);
}

// Each console event only sets the flag, and the process goes on to end in
// its own time. (For the console closing the system ends the process once
// the handler returns, or after a few seconds; the handler gives the loops
// that time.)
BOOL WINAPI on_console_event(DWORD event) {
  on_stop(static_cast<int>(event) + 1);
  if (event == CTRL_CLOSE_EVENT) Sleep(4000);
  return TRUE;
}

std::wstring stop_event_name(std::uint32_t pid) {
  return L"Local\\kez-stop-" + std::to_wstring(pid);
}

SOCKET no_inherit(SOCKET s) {
  if (s != INVALID_SOCKET)
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return s;
}

// A connected pair of loopback sockets; false when one cannot be made.
bool make_wake_pair() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  SOCKET listener = no_inherit(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (listener == INVALID_SOCKET) return false;
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  SOCKET writer = INVALID_SOCKET;
  SOCKET reader = INVALID_SOCKET;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::listen(listener, 1) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    writer = no_inherit(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (writer != INVALID_SOCKET &&
        ::connect(writer, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      reader = no_inherit(::accept(listener, nullptr, nullptr));
    }
  }
  ::closesocket(listener);
  // Only this process's own connection may be the wake's other end: one
  // accepted from elsewhere would let another process wake our waits.
  sockaddr_in self, peer;
  int self_len = sizeof self, peer_len = sizeof peer;
  const bool ours = reader != INVALID_SOCKET &&
                    ::getsockname(writer, reinterpret_cast<sockaddr*>(&self), &self_len) == 0 &&
                    ::getpeername(reader, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0 &&
                    self.sin_port == peer.sin_port && self.sin_addr.s_addr == peer.sin_addr.s_addr;
  if (!ours) {
    if (writer != INVALID_SOCKET) ::closesocket(writer);
    if (reader != INVALID_SOCKET) ::closesocket(reader);
    return false;
  }
  u_long non_blocking = 1;
  ::ioctlsocket(writer, static_cast<long>(FIONBIO), &non_blocking);
  g_wake_read = reader;
  g_wake_write = writer;
  return true;
}

// Waits for good on this process's stop event; its first setting is a stop
// request. The event may be older than this process: a parent that started it
// suspended can make it first and so hold a stop sent before the process
// could listen. One already set is taken here, before the handlers' install
// returns, so that the process ends having done nothing.
void watch_stop_event() {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, stop_event_name(GetCurrentProcessId()).c_str());
  if (!event) return;
  if (WaitForSingleObject(event, 0) == WAIT_OBJECT_0) {
    // The handle stays open, so that later requests still find the event.
    on_stop(kRequestKind);
    return;
  }
  std::thread([event] {
    if (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) on_stop(kRequestKind);
  }).detach();
}

}  // namespace

void install_stop_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    make_wake_pair();
    watch_stop_event();
  });
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool stop_requested() { return g_stop_kind.load() != 0; }

int stop_request_kind() { return g_stop_kind.load(); }

std::string describe_stop_kind(int kind) {
  switch (kind) {
    case CTRL_C_EVENT + 1: return "Ctrl-C";
    case CTRL_BREAK_EVENT + 1: return "Ctrl-Break";
    case CTRL_CLOSE_EVENT + 1: return "console closed";
    case kRequestKind: return "stop request";
    case kForcedEnd: return "forced end";
    default: return "ended from outside (" + std::to_string(kind) + ")";
  }
}

bool request_stop(std::uint32_t pid) {
  win32::Handle event(OpenEventW(EVENT_MODIFY_STATE, FALSE, stop_event_name(pid).c_str()));
  return event.ok() && SetEvent(event.get()) != 0;
}

WakeHandle stop_wake() {
  return g_wake_read == INVALID_SOCKET ? kNoWake : static_cast<WakeHandle>(g_wake_read);
}

// Windows ends no process for a write to a closed pipe: the write fails.
void ignore_broken_pipe() {}

}  // namespace platform::signals
