#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "platform/socket.hpp"

namespace platform::socket {

namespace {

using Clock = std::chrono::steady_clock;

int fd_of(const Socket& s) { return static_cast<int>(s.handle()); }

SocketError io_error(std::string step, int err) {
  return SocketError{SocketError::Kind::Io, std::move(step),
                     std::error_code(err, std::system_category())};
}

SocketError timed_out(std::string step) {
  return SocketError{SocketError::Kind::TimedOut, std::move(step),
                     std::make_error_code(std::errc::timed_out)};
}

// Milliseconds left until the deadline, rounded up so that a wait never ends
// just short of it; 0 once it has passed; at most what poll() takes.
int millis_until(Deadline deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// Waits for the events on one descriptor until the deadline, riding out
// signals. 1: ready; 0: the deadline passed; -1: poll failed (errno set).
int wait_for(int fd, short events, Deadline deadline, short& revents) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, millis_until(deadline));
    if (n < 0 && errno == EINTR) continue;
    revents = p.revents;
    return n > 0 ? 1 : n;
  }
}

union SockAddr {
  sockaddr base;
  sockaddr_in v4;
  sockaddr_in6 v6;
  sockaddr_storage storage;
};

bool to_sockaddr(const Endpoint& e, SockAddr& out, socklen_t& len) {
  std::memset(&out, 0, sizeof out);
  if (::inet_pton(AF_INET, e.address.c_str(), &out.v4.sin_addr) == 1) {
    out.v4.sin_family = AF_INET;
    out.v4.sin_port = htons(e.port);
    len = sizeof out.v4;
    return true;
  }
  if (::inet_pton(AF_INET6, e.address.c_str(), &out.v6.sin6_addr) == 1) {
    out.v6.sin6_family = AF_INET6;
    out.v6.sin6_port = htons(e.port);
    len = sizeof out.v6;
    return true;
  }
  return false;
}

std::optional<Endpoint> from_sockaddr(const SockAddr& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.base.sa_family == AF_INET) {
    if (!::inet_ntop(AF_INET, &a.v4.sin_addr, text, sizeof text)) return std::nullopt;
    return Endpoint{text, ntohs(a.v4.sin_port)};
  }
  if (a.base.sa_family == AF_INET6) {
    if (!::inet_ntop(AF_INET6, &a.v6.sin6_addr, text, sizeof text)) return std::nullopt;
    return Endpoint{text, ntohs(a.v6.sin6_port)};
  }
  return std::nullopt;
}

bool set_blocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

// Decimal digits only, the value within 16 bits.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// --- The owner of the other end, from the kernel's TCP tables -------------
//
// Each row of /proc/net/tcp and /proc/net/tcp6 reads
//   sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
// with each address as "<hex words>:<hex port>": the address's 32-bit words
// printed in the machine's own byte order as the kernel holds them, the port
// as a number.

std::string hex_word(const unsigned char* four_bytes) {
  std::uint32_t word;
  std::memcpy(&word, four_bytes, 4);
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(word));
  return buf;
}

std::string hex_port(std::uint16_t port) {
  char buf[5];
  std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(port));
  return buf;
}

// The table keys of one address: its row text in /proc/net/tcp (IPv4 only)
// and in /proc/net/tcp6 (an IPv4 address in its mapped form ::ffff:a.b.c.d,
// as a dual-stack socket shows it).
struct TableKeys {
  std::string tcp4;
  std::string tcp6;
};

TableKeys table_keys(const SockAddr& a) {
  TableKeys keys;
  if (a.base.sa_family == AF_INET) {
    const auto* b = reinterpret_cast<const unsigned char*>(&a.v4.sin_addr);
    const std::string port = hex_port(ntohs(a.v4.sin_port));
    keys.tcp4 = hex_word(b) + ":" + port;
    const unsigned char mapped_prefix[8] = {0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    const unsigned char zero[4] = {0, 0, 0, 0};
    keys.tcp6 = hex_word(zero) + hex_word(zero) + hex_word(mapped_prefix + 4) + hex_word(b) + ":" + port;
  } else if (a.base.sa_family == AF_INET6) {
    const auto* b = a.v6.sin6_addr.s6_addr;
    keys.tcp6 = hex_word(b) + hex_word(b + 4) + hex_word(b + 8) + hex_word(b + 12) + ":" +
                hex_port(ntohs(a.v6.sin6_port));
  }
  return keys;
}

std::optional<std::string> read_table(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

constexpr std::string_view kListenState = "0A";

// The uid of the row with the given local and remote keys that still belongs
// to an open socket (a non-zero inode). A closed socket lingering in the
// table shows uid 0 and inode 0, which names no owner.
std::optional<Uid> owner_in_table(const std::string& table, const std::string& local,
                                  const std::string& remote) {
  if (local.empty() || remote.empty()) return std::nullopt;
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string field; f.size() < 10 && fields >> field;) f.push_back(field);
    if (f.size() < 10) continue;
    if (f[1] != local || f[2] != remote || f[3] == kListenState) continue;
    if (f[9] == "0") continue;
    unsigned long long uid = 0;
    std::istringstream uid_text(f[7]);
    if (!(uid_text >> uid) || !uid_text.eof() || uid > UINT32_MAX) return std::nullopt;
    return static_cast<Uid>(uid);
  }
  return std::nullopt;
}

}  // namespace

// --- Endpoints ------------------------------------------------------------

std::string to_string(const Endpoint& endpoint) {
  const std::string port = std::to_string(endpoint.port);
  if (endpoint.address.find(':') != std::string::npos) return "[" + endpoint.address + "]:" + port;
  return endpoint.address + ":" + port;
}

std::optional<Endpoint> parse_endpoint(std::string_view text) {
  std::string address;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    address = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    in6_addr v6;
    if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return std::nullopt;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    address = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    in_addr v4;
    if (::inet_pton(AF_INET, address.c_str(), &v4) != 1) return std::nullopt;
  }
  auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  return Endpoint{std::move(address), *port};
}

bool is_loopback(std::string_view address) {
  const std::string text(address);
  in_addr v4;
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return reinterpret_cast<const unsigned char*>(&v4)[0] == 127;
  }
  in6_addr v6;
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

// --- Errors and the socket object -------------------------------------------

std::string SocketError::reason() const {
  switch (kind) {
    case Kind::TimedOut:
      return "timed out";
    case Kind::Closed:
      return "connection closed by peer";
    case Kind::Io:
      break;
  }
  return code.message();
}

std::string SocketError::message() const { return step + ": " + reason(); }

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.release();
  }
  return *this;
}

void Socket::close() {
  if (handle_ != kNone) ::close(static_cast<int>(release()));
}

// --- Listening and accepting ----------------------------------------------

SocketResult<Socket> listen_loopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::err(io_error("socket", errno));
  Socket s(fd);
  SockAddr a;
  std::memset(&a, 0, sizeof a);
  a.v4.sin_family = AF_INET;
  a.v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.v4.sin_port = 0;
  if (::bind(fd, &a.base, sizeof a.v4) != 0) return common::err(io_error("bind", errno));
  if (::listen(fd, SOMAXCONN) != 0) return common::err(io_error("listen", errno));
  return s;
}

namespace {

using NameGetter = int (*)(int, sockaddr*, socklen_t*);

SocketResult<Endpoint> endpoint_of(const Socket& socket, NameGetter get, const char* step) {
  SockAddr a;
  socklen_t len = sizeof a;
  if (get(fd_of(socket), &a.base, &len) != 0) return common::err(io_error(step, errno));
  auto e = from_sockaddr(a);
  if (!e) return common::err(io_error(step, EAFNOSUPPORT));
  return *e;
}

}  // namespace

SocketResult<Endpoint> local_endpoint(const Socket& socket) {
  return endpoint_of(socket, ::getsockname, "getsockname");
}

SocketResult<Endpoint> peer_endpoint(const Socket& socket) {
  return endpoint_of(socket, ::getpeername, "getpeername");
}

SocketResult<Socket> accept_within(const Socket& listener, std::chrono::milliseconds wait) {
  const Deadline deadline = Clock::now() + std::max(wait, std::chrono::milliseconds::zero());
  short revents = 0;
  int ready = wait_for(fd_of(listener), POLLIN, deadline, revents);
  if (ready < 0) return common::err(io_error("poll", errno));
  if (ready == 0) return common::err(timed_out("accept"));
  if (!(revents & POLLIN)) return common::err(io_error("poll", EIO));
  for (;;) {
    int fd = ::accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return Socket(fd);
    if (errno == EINTR) continue;
    return common::err(io_error("accept", errno));
  }
}

// --- Connecting -------------------------------------------------------------

SocketResult<Socket> connect_within(const Endpoint& to, std::chrono::milliseconds limit) {
  SockAddr a;
  socklen_t len = 0;
  if (!to_sockaddr(to, a, len)) return common::err(io_error("connect", EINVAL));
  const Deadline deadline = Clock::now() + std::max(limit, std::chrono::milliseconds::zero());

  int fd = ::socket(a.base.sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return common::err(io_error("socket", errno));
  Socket s(fd);
  if (::connect(fd, &a.base, len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return common::err(io_error("connect", errno));
    short revents = 0;
    int ready = wait_for(fd, POLLOUT, deadline, revents);
    if (ready < 0) return common::err(io_error("poll", errno));
    if (ready == 0) return common::err(timed_out("connect"));
    int so_error = 0;
    socklen_t so_len = sizeof so_error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) {
      return common::err(io_error("connect", errno));
    }
    if (so_error != 0) return common::err(io_error("connect", so_error));
  }
  if (!set_blocking(fd, true)) return common::err(io_error("fcntl", errno));
  return s;
}

// --- Reading and writing ----------------------------------------------------

SocketResult<std::string> read_exact(const Socket& socket, std::size_t count, Deadline deadline) {
  std::string data(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    short revents = 0;
    int ready = wait_for(fd_of(socket), POLLIN, deadline, revents);
    if (ready < 0) return common::err(io_error("poll", errno));
    if (ready == 0) return common::err(timed_out("recv"));
    // Readable also covers an ended or failed stream; recv tells them apart.
    ssize_t n = ::recv(fd_of(socket), data.data() + got, count - got, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return common::err(io_error("recv", errno));
    }
    if (n == 0) {
      return common::err(SocketError{SocketError::Kind::Closed, "recv",
                                     std::make_error_code(std::errc::connection_aborted)});
    }
    got += static_cast<std::size_t>(n);
  }
  return data;
}

SocketStatus write_all(const Socket& socket, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::send(fd_of(socket), p, left, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::err(io_error("send", errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return common::Unit{};
}

SocketStatus shutdown_write(const Socket& socket) {
  if (::shutdown(fd_of(socket), SHUT_WR) != 0) return common::err(io_error("shutdown", errno));
  return common::Unit{};
}

SocketStatus wait_peer_close(const Socket& socket, Deadline deadline) {
  char sink[512];
  for (;;) {
    short revents = 0;
    int ready = wait_for(fd_of(socket), POLLIN, deadline, revents);
    if (ready < 0) return common::err(io_error("poll", errno));
    if (ready == 0) return common::err(timed_out("recv"));
    ssize_t n = ::recv(fd_of(socket), sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0) return common::Unit{};
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return common::err(io_error("recv", errno));
    }
  }
}

void close_reset(Socket& socket) {
  if (!socket.is_open()) return;
  linger l{1, 0};
  ::setsockopt(fd_of(socket), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  socket.close();
}

// --- The peer's owner ---------------------------------------------------------

std::optional<Uid> peer_uid(const Socket& socket) {
  SockAddr peer;
  SockAddr self;
  socklen_t peer_len = sizeof peer;
  socklen_t self_len = sizeof self;
  if (::getpeername(fd_of(socket), &peer.base, &peer_len) != 0) return std::nullopt;
  if (::getsockname(fd_of(socket), &self.base, &self_len) != 0) return std::nullopt;
  // The peer's socket has our peer address as its local side and our local
  // address as its remote side.
  const TableKeys peer_keys = table_keys(peer);
  const TableKeys self_keys = table_keys(self);
  if (!peer_keys.tcp4.empty() && !self_keys.tcp4.empty()) {
    if (auto table = read_table("/proc/net/tcp")) {
      if (auto uid = owner_in_table(*table, peer_keys.tcp4, self_keys.tcp4)) return uid;
    }
  }
  if (auto table = read_table("/proc/net/tcp6")) {
    if (auto uid = owner_in_table(*table, peer_keys.tcp6, self_keys.tcp6)) return uid;
  }
  return std::nullopt;
}

bool peer_is_same_user(const Socket& socket) {
  auto uid = peer_uid(socket);
  return uid && *uid == static_cast<Uid>(::getuid());
}

}  // namespace platform::socket
