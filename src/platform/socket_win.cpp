// The connection's age (SIO_TCP_INFO) is declared for Windows 10 1703 and
// later only; older systems refuse the call at run time.
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003
#endif
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>
// clang-format on

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/socket.hpp"
#include "platform/socket_address.hpp"
#include "platform/tcp_table.hpp"
#include "platform/win32.hpp"

// Winsock sockets, waited on with WSAPoll. The owner of a connection's other
// end comes from the system's TCP table (the pid of the process holding that
// socket) and that process's token (the user it runs as).
namespace platform::socket {

namespace {

using Clock = std::chrono::steady_clock;

SOCKET sock_of(const Socket& s) { return static_cast<SOCKET>(s.handle()); }

// Winsock wants one start per process before any socket call; it is never
// ended, as the sockets live until the process does.
bool winsock_started() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// The portable code where one fits ("Connection refused" reads the same on
// every platform), else the system's own.
std::error_code code_of(int err) {
  // The runtime's table of system codes leaves out Winsock's own.
  struct WinsockCode {
    int wsa;
    std::errc portable;
  };
  static constexpr WinsockCode kWinsock[] = {
      {WSAECONNREFUSED, std::errc::connection_refused},
      {WSAECONNRESET, std::errc::connection_reset},
      {WSAECONNABORTED, std::errc::connection_aborted},
      {WSAETIMEDOUT, std::errc::timed_out},
      {WSAEINVAL, std::errc::invalid_argument},
      {WSAEWOULDBLOCK, std::errc::operation_would_block},
      {WSAEINTR, std::errc::interrupted},
      {WSAEACCES, std::errc::permission_denied},
      {WSAEADDRINUSE, std::errc::address_in_use},
      {WSAEADDRNOTAVAIL, std::errc::address_not_available},
      {WSAEAFNOSUPPORT, std::errc::address_family_not_supported},
      {WSAENETUNREACH, std::errc::network_unreachable},
      {WSAEHOSTUNREACH, std::errc::host_unreachable},
      {WSAENOTCONN, std::errc::not_connected},
      {WSAESHUTDOWN, std::errc::broken_pipe},
      {WSAENOTSOCK, std::errc::not_a_socket},
      {WSAEMFILE, std::errc::too_many_files_open},
      {WSAENOBUFS, std::errc::no_buffer_space},
  };
  for (const auto& known : kWinsock) {
    if (known.wsa == err) return std::make_error_code(known.portable);
  }
  const std::error_code ec(err, std::system_category());
  const std::error_condition portable = ec.default_error_condition();
  if (portable.category() == std::generic_category()) {
    return {portable.value(), std::generic_category()};
  }
  return ec;
}

SocketError io_error(std::string step, int err) {
  return SocketError{SocketError::Kind::Io, std::move(step), code_of(err)};
}

SocketError last_error(std::string step) { return io_error(std::move(step), WSAGetLastError()); }

SocketError closed(std::string step) {
  return SocketError{SocketError::Kind::Closed, std::move(step),
                     std::make_error_code(std::errc::connection_aborted)};
}

// Waits for the events on one socket until the deadline, or until `wake`
// (when given) is readable. 1: ready; 0: the deadline passed or the wake came
// first; -1: the poll failed (WSAGetLastError tells why).
int wait_for(SOCKET s, short events, Deadline deadline, short& revents,
             signals::WakeHandle wake = signals::kNoWake) {
  WSAPOLLFD p[2] = {};
  p[0].fd = s;
  p[0].events = events;
  p[1].fd = static_cast<SOCKET>(wake);
  p[1].events = POLLRDNORM;
  const ULONG count = wake == signals::kNoWake ? 1 : 2;
  int n = ::WSAPoll(p, count, millis_until(deadline));
  revents = p[0].revents;
  if (n > 0 && p[0].revents == 0) return 0;
  return n > 0 ? 1 : n;
}

bool set_blocking(SOCKET s, bool blocking) {
  u_long non_blocking = blocking ? 0 : 1;
  return ::ioctlsocket(s, static_cast<long>(FIONBIO), &non_blocking) == 0;
}

// A child started by this process must not hold a copy of a socket: a
// listener would outlive us in it, and a connection would not end when we
// close ours.
SOCKET new_socket(int family) {
  if (!winsock_started()) return INVALID_SOCKET;
  SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s != INVALID_SOCKET) return s;
  // A system that predates the flag refuses it; the handle is marked instead.
  if (WSAGetLastError() != WSAEINVAL) return INVALID_SOCKET;
  s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  if (s != INVALID_SOCKET) {
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  }
  return s;
}

// --- Users ------------------------------------------------------------------
//
// Windows names a user by a security id, not a number; each one met gets the
// next number, so that owners compare as they do elsewhere.

Owner number_of_user(const std::string& sid) {
  static std::mutex guard;
  static std::vector<std::string> seen;
  std::lock_guard<std::mutex> lock(guard);
  auto it = std::find(seen.begin(), seen.end(), sid);
  if (it == seen.end()) it = seen.insert(seen.end(), sid);
  return static_cast<Owner>(it - seen.begin());
}

// The user the process behind `process` runs as, as text.
std::optional<std::string> user_of(HANDLE process) {
  auto sid = win32::user_sid_of(process);
  if (!sid) return std::nullopt;
  return win32::utf8(*sid);
}

// The user of a pid as the table matching takes it. Only limited query
// access is asked for, the right a process grants most widely.
tcp_table::ProcessUser user_of_pid(std::uint32_t pid) {
  using Kind = tcp_table::ProcessUser::Kind;
  win32::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.ok()) {
    return {GetLastError() == ERROR_INVALID_PARAMETER ? Kind::Gone : Kind::Unreadable, {}};
  }
  auto user = user_of(process.get());
  if (!user) return {Kind::Unreadable, {}};
  return {Kind::Named, std::move(*user)};
}

// --- The system's TCP tables ---------------------------------------------------

// The table of one family, as the system gives it; empty when it cannot be
// read. Its size may grow between the two calls, so the read is retried.
std::vector<unsigned char> tcp_table_of(ULONG family) {
  std::vector<unsigned char> buffer(16384);
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD size = static_cast<DWORD>(buffer.size());
    DWORD rc = GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    if (rc == NO_ERROR) return buffer;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return {};
    buffer.resize(size + size / 4);
  }
  return {};
}

// The tables give ports in network order in the low 16 bits.
std::uint16_t port_of(DWORD row_port) { return ntohs(static_cast<u_short>(row_port & 0xFFFF)); }

tcp_table::Side side_v4(DWORD address, DWORD port) {
  tcp_table::Side side;
  side.address[10] = side.address[11] = 0xFF;
  std::memcpy(side.address.data() + 12, &address, 4);
  side.port = port_of(port);
  return side;
}

tcp_table::Side side_v6(const UCHAR* address, DWORD port) {
  tcp_table::Side side;
  std::memcpy(side.address.data(), address, 16);
  side.port = port_of(port);
  return side;
}

// Both tables, IPv4 first; a table that cannot be read adds no rows.
tcp_table::Table read_tables() {
  tcp_table::Table rows;
  auto v4 = tcp_table_of(AF_INET);
  if (!v4.empty()) {
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const auto& row = table->table[i];
      rows.push_back({row.dwState == MIB_TCP_STATE_LISTEN,
                      side_v4(row.dwLocalAddr, row.dwLocalPort),
                      side_v4(row.dwRemoteAddr, row.dwRemotePort), row.dwOwningPid});
    }
  }
  auto v6 = tcp_table_of(AF_INET6);
  if (!v6.empty()) {
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const auto& row = table->table[i];
      rows.push_back({row.dwState == MIB_TCP_STATE_LISTEN,
                      side_v6(row.ucLocalAddr, row.dwLocalPort),
                      side_v6(row.ucRemoteAddr, row.dwRemotePort), row.dwOwningPid});
    }
  }
  return rows;
}

tcp_table::Answer ask_tables(const tcp_table::Side& local, const tcp_table::Side& remote,
                             bool listening) {
  return tcp_table::find_owner(local, remote, listening, read_tables, user_of_pid);
}

std::optional<tcp_table::Side> side_of_address(const SockAddr& a) {
  auto endpoint = from_sockaddr(a);
  if (!endpoint) return std::nullopt;
  return tcp_table::side_of(*endpoint);
}

struct ConnectionEnds {
  SockAddr self;
  SockAddr peer;
};

std::optional<ConnectionEnds> connection_ends(const Socket& socket) {
  ConnectionEnds ends;
  int peer_len = sizeof ends.peer;
  int self_len = sizeof ends.self;
  if (::getpeername(sock_of(socket), &ends.peer.base, &peer_len) != 0) return std::nullopt;
  if (::getsockname(sock_of(socket), &ends.self.base, &self_len) != 0) return std::nullopt;
  const auto family = ends.self.base.sa_family;
  if (family != AF_INET && family != AF_INET6) return std::nullopt;
  if (ends.peer.base.sa_family != family) return std::nullopt;
  return ends;
}

}  // namespace

void Socket::close() {
  if (handle_ != kNone) ::closesocket(static_cast<SOCKET>(release()));
}

// --- Listening and accepting ----------------------------------------------

SocketResult<Socket> listen_loopback() {
  SOCKET s = new_socket(AF_INET);
  if (s == INVALID_SOCKET) return common::err(last_error("socket"));
  Socket owned(static_cast<Socket::Handle>(s));
  // Without it another process could bind the same port over ours.
  BOOL exclusive = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
  SockAddr a;
  std::memset(&a, 0, sizeof a);
  a.v4.sin_family = AF_INET;
  a.v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, &a.base, sizeof a.v4) != 0) return common::err(last_error("bind"));
  if (::listen(s, SOMAXCONN) != 0) return common::err(last_error("listen"));
  return owned;
}

namespace {

using NameGetter = int(WSAAPI*)(SOCKET, sockaddr*, int*);

SocketResult<Endpoint> endpoint_of(const Socket& socket, NameGetter get, const char* step) {
  SockAddr a;
  int len = sizeof a;
  if (get(sock_of(socket), &a.base, &len) != 0) return common::err(last_error(step));
  auto e = from_sockaddr(a);
  if (!e) return common::err(io_error(step, WSAEAFNOSUPPORT));
  return *e;
}

}  // namespace

SocketResult<Endpoint> local_endpoint(const Socket& socket) {
  return endpoint_of(socket, ::getsockname, "getsockname");
}

SocketResult<Endpoint> peer_endpoint(const Socket& socket) {
  return endpoint_of(socket, ::getpeername, "getpeername");
}

SocketResult<Socket> accept_within(const Socket& listener, std::chrono::milliseconds wait,
                                   signals::WakeHandle wake) {
  const Deadline deadline = Clock::now() + std::max(wait, std::chrono::milliseconds::zero());
  short revents = 0;
  int ready = wait_for(sock_of(listener), POLLRDNORM, deadline, revents, wake);
  if (ready < 0) return common::err(last_error("poll"));
  if (ready == 0) return common::err(timed_out("accept"));
  if (!(revents & POLLRDNORM)) return common::err(io_error("poll", WSAECONNABORTED));
  SOCKET s = ::accept(sock_of(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return common::err(last_error("accept"));
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return Socket(static_cast<Socket::Handle>(s));
}

// --- Connecting -------------------------------------------------------------

namespace {

// Windows answers a refused connect by sending its opening segment again,
// twice, and reports the refusal only after about two seconds: a send to a
// listener that has died would wait that long every time. On loopback no
// segment is lost on the way, so a refusal is final at once (a listener
// whose queue is full is refused at once too: its sender spools). A system
// that does not know the setting keeps its retries.
void no_syn_retries(SOCKET s) {
  TCP_INITIAL_RTO_PARAMETERS rto{};
  rto.Rtt = TCP_INITIAL_RTO_UNSPECIFIED_RTT;
  rto.MaxSynRetransmissions = TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS;
  DWORD returned = 0;
  (void)::WSAIoctl(s, SIO_TCP_INITIAL_RTO, &rto, sizeof rto, nullptr, 0, &returned, nullptr,
                   nullptr);
}

}  // namespace

SocketResult<Socket> connect_within(const Endpoint& to, std::chrono::milliseconds limit) {
  SockAddr a;
  int len = 0;
  if (!to_sockaddr(to, a, len)) return common::err(io_error("connect", WSAEINVAL));
  const Deadline deadline = Clock::now() + std::max(limit, std::chrono::milliseconds::zero());

  SOCKET s = new_socket(a.base.sa_family);
  if (s == INVALID_SOCKET) return common::err(last_error("socket"));
  Socket owned(static_cast<Socket::Handle>(s));
  if (is_loopback(to.address)) no_syn_retries(s);
  if (!set_blocking(s, false)) return common::err(last_error("ioctlsocket"));
  if (::connect(s, &a.base, len) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) return common::err(last_error("connect"));
    // A refused connect shows as an error or a hang-up; a system whose poll
    // does not report a failed connect at all leaves it to the time-out.
    short revents = 0;
    int ready = wait_for(s, POLLWRNORM, deadline, revents);
    if (ready < 0) return common::err(last_error("poll"));
    if (ready == 0) return common::err(timed_out("connect"));
    int so_error = 0;
    int so_len = sizeof so_error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &so_len) != 0) {
      return common::err(last_error("connect"));
    }
    if (so_error != 0) return common::err(io_error("connect", so_error));
    if (!(revents & POLLWRNORM)) return common::err(io_error("connect", WSAECONNREFUSED));
  }
  if (!set_blocking(s, true)) return common::err(last_error("ioctlsocket"));
  return owned;
}

// --- Reading and writing ----------------------------------------------------

SocketResult<std::string> read_exact(const Socket& socket, std::size_t count, Deadline deadline) {
  std::string data(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    short revents = 0;
    int ready = wait_for(sock_of(socket), POLLRDNORM, deadline, revents);
    if (ready < 0) return common::err(last_error("poll"));
    if (ready == 0) return common::err(timed_out("recv"));
    // Readable also covers an ended or failed stream; recv tells them apart,
    // and does not block once the poll has said so.
    const int want = static_cast<int>(std::min<std::size_t>(count - got, INT_MAX));
    int n = ::recv(sock_of(socket), data.data() + got, want, 0);
    if (n == SOCKET_ERROR) {
      if (WSAGetLastError() == WSAEWOULDBLOCK) continue;
      return common::err(last_error("recv"));
    }
    if (n == 0) return common::err(closed("recv"));
    got += static_cast<std::size_t>(n);
  }
  return data;
}

SocketStatus write_all(const Socket& socket, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const int want = static_cast<int>(std::min<std::size_t>(left, INT_MAX));
    int n = ::send(sock_of(socket), p, want, 0);
    if (n == SOCKET_ERROR) return common::err(last_error("send"));
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return common::Unit{};
}

SocketStatus write_all(const Socket& socket, std::string_view bytes, Deadline deadline) {
  // Winsock has no per-call "do not wait": the socket is made non-blocking
  // for this write and blocking again after it.
  const SOCKET s = sock_of(socket);
  if (!set_blocking(s, false)) return common::err(last_error("ioctlsocket"));
  struct Restore {
    SOCKET s;
    ~Restore() { set_blocking(s, true); }
  } restore{s};
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const int want = static_cast<int>(std::min<std::size_t>(left, INT_MAX));
    int n = ::send(s, p, want, 0);
    if (n == SOCKET_ERROR) {
      if (WSAGetLastError() != WSAEWOULDBLOCK) return common::err(last_error("send"));
      short revents = 0;
      int ready = wait_for(s, POLLWRNORM, deadline, revents);
      if (ready < 0) return common::err(last_error("poll"));
      if (ready == 0) return common::err(timed_out("send"));
      continue;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return common::Unit{};
}

// Windows keeps no time of the last bytes received. It keeps the age of the
// connection, which is never less: a sender writes its frame as soon as it
// has connected, so the age stands for the frame's, erring towards old (whose
// sender then spools the frame itself rather than wait on a late answer).
std::optional<std::chrono::milliseconds> since_last_received(const Socket& socket) {
  DWORD version = 0;
  TCP_INFO_v0 info;
  std::memset(&info, 0, sizeof info);
  DWORD returned = 0;
  if (::WSAIoctl(sock_of(socket), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info,
                 &returned, nullptr, nullptr) != 0 ||
      returned < sizeof info) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(static_cast<long long>(info.ConnectionTimeMs));
}

SocketStatus shutdown_write(const Socket& socket) {
  if (::shutdown(sock_of(socket), SD_SEND) != 0) return common::err(last_error("shutdown"));
  return common::Unit{};
}

SocketStatus wait_peer_close(const Socket& socket, Deadline deadline) {
  char sink[512];
  for (;;) {
    short revents = 0;
    int ready = wait_for(sock_of(socket), POLLRDNORM, deadline, revents);
    if (ready < 0) return common::err(last_error("poll"));
    if (ready == 0) return common::err(timed_out("recv"));
    int n = ::recv(sock_of(socket), sink, sizeof sink, 0);
    if (n == 0) return common::Unit{};
    if (n == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK) {
      return common::err(last_error("recv"));
    }
  }
}

void close_reset(Socket& socket) {
  if (!socket.is_open()) return;
  linger l{1, 0};
  ::setsockopt(sock_of(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
  socket.close();
}

// --- The peer's owner ---------------------------------------------------------

// Windows offers no lookup of one socket by its addresses: only the tables.
PeerLookup peer_owner_asked(const Socket&) { return {}; }

std::optional<Owner> peer_owner_from_tables(const Socket& socket) {
  auto ends = connection_ends(socket);
  if (!ends) return std::nullopt;
  auto peer = side_of_address(ends->peer);
  auto self = side_of_address(ends->self);
  if (!peer || !self) return std::nullopt;
  auto answer = ask_tables(*peer, *self, false);
  if (answer.kind != tcp_table::Answer::Kind::User) return std::nullopt;
  return number_of_user(answer.user);
}

std::optional<Owner> peer_owner(const Socket& socket) { return peer_owner_from_tables(socket); }

// The identity of a listening socket is the pid of the process holding it:
// the table names that, and nothing finer.
std::optional<ListeningSocket> listening_socket(const Endpoint& at) {
  auto side = tcp_table::side_of(at);
  if (!side) return std::nullopt;
  auto answer = ask_tables(*side, tcp_table::Side{}, true);
  switch (answer.kind) {
    case tcp_table::Answer::Kind::User:
      return ListeningSocket{number_of_user(answer.user), answer.pid, true};
    case tcp_table::Answer::Kind::Unreadable: return ListeningSocket{0, answer.pid, false};
    default: return std::nullopt;
  }
}

Owner this_user() {
  static const std::optional<Owner> ours = []() -> std::optional<Owner> {
    auto user = user_of(GetCurrentProcess());
    if (!user) return std::nullopt;
    return number_of_user(*user);
  }();
  // A process that cannot read its own token is nobody the tables can name.
  return ours.value_or(UINT32_MAX);
}

bool peer_is_same_user(const Socket& socket) {
  auto owner = peer_owner(socket);
  return owner && *owner != UINT32_MAX && *owner == this_user();
}

}  // namespace platform::socket
