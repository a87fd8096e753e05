#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/fs.hpp"
#include "platform/socket.hpp"
#include "platform/socket_address.hpp"

namespace platform::socket {

namespace {

using Clock = std::chrono::steady_clock;

int fd_of(const Socket& s) { return static_cast<int>(s.handle()); }

SocketError io_error(std::string step, int err) {
  return SocketError{SocketError::Kind::Io, std::move(step),
                     std::error_code(err, std::system_category())};
}

// A non-blocking call that found nothing to do. The two codes are one on
// Linux, and may be two elsewhere.
bool would_block(int err) {
#if EAGAIN == EWOULDBLOCK
  return err == EAGAIN;
#else
  return err == EAGAIN || err == EWOULDBLOCK;
#endif
}

// Waits for the events on one descriptor until the deadline, riding out
// signals, or until `wake_fd` (when not -1) is readable. 1: ready; 0: the
// deadline passed or the wake came first; -1: poll failed (errno set).
int wait_for(int fd, short events, Deadline deadline, short& revents, int wake_fd = -1) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(p, wake_fd >= 0 ? 2 : 1, millis_until(deadline));
    if (n < 0 && errno == EINTR) continue;
    revents = p[0].revents;
    if (n > 0 && p[0].revents == 0) return 0;
    return n > 0 ? 1 : n;
  }
}

bool set_blocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

// --- The owner of the other end -----------------------------------------
//
// The kernel is asked for the one socket whose local side is this
// connection's peer address and whose remote side is its local address. Where
// it cannot be asked, the same socket is looked for in /proc/net/tcp and
// /proc/net/tcp6.

// Both ends of one TCP connection over IPv4 or IPv6 as the system gives them.
struct ConnectionEnds {
  SockAddr self;
  SockAddr peer;
};

std::optional<ConnectionEnds> connection_ends(const Socket& socket) {
  ConnectionEnds ends;
  socklen_t peer_len = sizeof ends.peer;
  socklen_t self_len = sizeof ends.self;
  if (::getpeername(fd_of(socket), &ends.peer.base, &peer_len) != 0) return std::nullopt;
  if (::getsockname(fd_of(socket), &ends.self.base, &self_len) != 0) return std::nullopt;
  const auto family = ends.self.base.sa_family;
  if (family != AF_INET && family != AF_INET6) return std::nullopt;
  if (ends.peer.base.sa_family != family) return std::nullopt;
  return ends;
}

// An answer from the kernel is awaited this long at most: the socket is local,
// so only a kernel that never answers takes longer.
constexpr std::chrono::milliseconds kKernelWait{1000};

// The peer's socket as the kernel's lookup key: its local side is our peer
// address, its remote side our local address.
inet_diag_req_v2 peer_request(const ConnectionEnds& ends) {
  inet_diag_req_v2 req;
  std::memset(&req, 0, sizeof req);
  req.sdiag_family = static_cast<std::uint8_t>(ends.peer.base.sa_family);
  req.sdiag_protocol = IPPROTO_TCP;
  req.idiag_states = ~(1u << TCP_LISTEN);
  req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (ends.peer.base.sa_family == AF_INET) {
    req.id.idiag_sport = ends.peer.v4.sin_port;
    req.id.idiag_dport = ends.self.v4.sin_port;
    std::memcpy(req.id.idiag_src, &ends.peer.v4.sin_addr, 4);
    std::memcpy(req.id.idiag_dst, &ends.self.v4.sin_addr, 4);
  } else {
    req.id.idiag_sport = ends.peer.v6.sin6_port;
    req.id.idiag_dport = ends.self.v6.sin6_port;
    std::memcpy(req.id.idiag_src, ends.peer.v6.sin6_addr.s6_addr, 16);
    std::memcpy(req.id.idiag_dst, ends.self.v6.sin6_addr.s6_addr, 16);
  }
  return req;
}

// NLMSG_NEXT without its casts, which drop the const of the message.
const nlmsghdr* next_message(const nlmsghdr* msg, unsigned& left) {
  const auto step = NLMSG_ALIGN(msg->nlmsg_len);
  left -= step;
  return reinterpret_cast<const nlmsghdr*>(reinterpret_cast<const char*>(msg) + step);
}

// The kernel's answer to one request for a single socket: the socket it
// found, nothing when it found none, could not be asked, or gave no answer
// in time.
std::optional<inet_diag_msg> ask_kernel_for(const inet_diag_req_v2& body) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  Socket diag_socket(fd);
  // Connected to the kernel, the socket takes no message from any process.
  sockaddr_nl kernel;
  std::memset(&kernel, 0, sizeof kernel);
  kernel.nl_family = AF_NETLINK;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) != 0) {
    return std::nullopt;
  }
  constexpr std::uint32_t kSeq = 1;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request;
  std::memset(&request, 0, sizeof request);
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = kSeq;
  request.body = body;
  for (;;) {
    ssize_t n = ::send(fd, &request, sizeof request, 0);
    if (n == static_cast<ssize_t>(sizeof request)) break;
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }

  // The kernel mostly has the reply queued by the time send returns, so the
  // wait comes only when a read finds nothing yet.
  const Deadline deadline = Clock::now() + kKernelWait;
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    sockaddr_nl from;
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!would_block(errno)) return std::nullopt;
      short revents = 0;
      if (wait_for(fd, POLLIN, deadline, revents) != 1) return std::nullopt;
      continue;
    }
    if (from_len < sizeof from || from.nl_pid != 0) continue;  // not the kernel
    auto left = static_cast<unsigned>(n);
    for (auto* msg = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(msg, left);
         msg = next_message(msg, left)) {
      if (msg->nlmsg_seq != kSeq) continue;
      // An error (the kernel knows no such socket, or cannot look) or
      // anything but the reply is no answer.
      if (msg->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
      if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
      inet_diag_msg diag;
      std::memcpy(&diag, reinterpret_cast<const char*>(msg) + NLMSG_HDRLEN, sizeof diag);
      return diag;
    }
  }
}

// A lookup that finds no open connection falls back to a listening socket on
// the same local address; that one, or any reply for other ports, is not the
// peer and counts as not found, which leaves the question to the tables.
PeerLookup ask_kernel(const ConnectionEnds& ends) {
  const inet_diag_req_v2 req = peer_request(ends);
  auto diag = ask_kernel_for(req);
  if (!diag || diag->idiag_state == TCP_LISTEN) return {};
  if (diag->id.idiag_sport != req.id.idiag_sport || diag->id.idiag_dport != req.id.idiag_dport) {
    return {};
  }
  // A socket no process holds any more (closed, lingering) has inode 0.
  if (diag->idiag_inode == 0) return PeerLookup{true, std::nullopt};
  return PeerLookup{true, static_cast<Owner>(diag->idiag_uid)};
}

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

// The table keys of one address: its row text in /proc/net/tcp (IPv4, also an
// IPv6 socket's mapped ::ffff:a.b.c.d, whose peer may be a plain IPv4 socket)
// and in /proc/net/tcp6 (an IPv4 address in its mapped form, as a dual-stack
// socket shows it).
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
    const std::string port = hex_port(ntohs(a.v6.sin6_port));
    keys.tcp6 = hex_word(b) + hex_word(b + 4) + hex_word(b + 8) + hex_word(b + 12) + ":" + port;
    if (IN6_IS_ADDR_V4MAPPED(&a.v6.sin6_addr)) keys.tcp4 = hex_word(b + 12) + ":" + port;
  }
  return keys;
}

// The next field of a row, the row keeping what follows it.
std::string_view next_field(std::string_view& row) {
  const auto begin = row.find_first_not_of(' ');
  if (begin == std::string_view::npos) {
    row = {};
    return {};
  }
  row.remove_prefix(begin);
  const auto end = std::min(row.find(' '), row.size());
  std::string_view field = row.substr(0, end);
  row.remove_prefix(end);
  return field;
}

constexpr std::string_view kListenState = "0A";

enum class RowMatch { Other, Owner, Unreadable };

// Whether the row is the connection asked for and still belongs to an open
// socket (a non-zero inode): a closed socket lingering in the table shows
// uid 0 and inode 0, which names no owner.
RowMatch match_row(std::string_view row, std::string_view local, std::string_view remote,
                   Owner& uid) {
  next_field(row);  // the row number
  if (next_field(row) != local || next_field(row) != remote) return RowMatch::Other;
  if (next_field(row) == kListenState) return RowMatch::Other;
  for (int skip = 0; skip < 3; ++skip) next_field(row);  // queues, timer, retransmits
  const std::string_view uid_text = next_field(row);
  next_field(row);  // the time-out
  const std::string_view inode = next_field(row);
  if (inode.empty() || inode == "0") return RowMatch::Other;
  unsigned long long value = 0;
  const char* last = uid_text.data() + uid_text.size();
  auto [end, ec] = std::from_chars(uid_text.data(), last, value);
  if (uid_text.empty() || ec != std::errc() || end != last || value > UINT32_MAX) {
    return RowMatch::Unreadable;
  }
  uid = static_cast<Owner>(value);
  return RowMatch::Owner;
}

// Scans one table a block at a time and stops at the row asked for. Nothing
// when the table cannot be read or holds no such row.
std::optional<Owner> owner_in_table(const char* path, const std::string& local,
                                    const std::string& remote) {
  if (local.empty() || remote.empty()) return std::nullopt;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Socket file(fd);  // closes the descriptor
  std::vector<char> buffer(16384);
  std::size_t held = 0;
  bool heading = true;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data() + held, buffer.size() - held);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // the end, or a failed read
    held += static_cast<std::size_t>(n);
    std::string_view text(buffer.data(), held);
    for (auto newline = text.find('\n'); newline != std::string_view::npos;
         newline = text.find('\n')) {
      const std::string_view row = text.substr(0, newline);
      text.remove_prefix(newline + 1);
      if (heading) {
        heading = false;
        continue;
      }
      Owner uid = 0;
      switch (match_row(row, local, remote, uid)) {
        case RowMatch::Owner:
          return uid;
        case RowMatch::Unreadable:
          return std::nullopt;
        case RowMatch::Other:
          break;
      }
    }
    // Keep the unfinished row; a row longer than the whole buffer is no row
    // of these tables.
    if (text.size() == buffer.size()) return std::nullopt;
    std::memmove(buffer.data(), text.data(), text.size());
    held = text.size();
  }
}

std::optional<Owner> owner_from_tables(const ConnectionEnds& ends) {
  const TableKeys peer_keys = table_keys(ends.peer);
  const TableKeys self_keys = table_keys(ends.self);
  if (auto uid = owner_in_table("/proc/net/tcp", peer_keys.tcp4, self_keys.tcp4)) return uid;
  return owner_in_table("/proc/net/tcp6", peer_keys.tcp6, self_keys.tcp6);
}

// The kernel's answer for the socket listening at `at`: the lookup of a
// connection to it that finds no open connection gives the listening socket.
// `asked` tells whether the kernel answered.
std::optional<ListeningSocket> listener_from_kernel(const SockAddr& at, bool& asked) {
  inet_diag_req_v2 req;
  std::memset(&req, 0, sizeof req);
  req.sdiag_family = static_cast<std::uint8_t>(at.base.sa_family);
  req.sdiag_protocol = IPPROTO_TCP;
  req.idiag_states = 1u << TCP_LISTEN;
  req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (at.base.sa_family == AF_INET) {
    req.id.idiag_sport = at.v4.sin_port;
    std::memcpy(req.id.idiag_src, &at.v4.sin_addr, 4);
  } else {
    req.id.idiag_sport = at.v6.sin6_port;
    std::memcpy(req.id.idiag_src, at.v6.sin6_addr.s6_addr, 16);
  }
  auto diag = ask_kernel_for(req);
  asked = diag.has_value();
  if (!diag || diag->idiag_state != TCP_LISTEN || diag->id.idiag_sport != req.id.idiag_sport ||
      diag->idiag_inode == 0) {
    return std::nullopt;
  }
  return ListeningSocket{static_cast<Owner>(diag->idiag_uid), diag->idiag_inode, true};
}

// The same from /proc/net/tcp or /proc/net/tcp6: a row in the listening
// state whose local address is `at`.
std::optional<ListeningSocket> listener_from_tables(const SockAddr& at) {
  const TableKeys keys = table_keys(at);
  for (const auto& [path, local] :
       {std::pair{"/proc/net/tcp", keys.tcp4}, std::pair{"/proc/net/tcp6", keys.tcp6}}) {
    if (local.empty()) continue;
    std::string text;
    if (fs::read_whole_file(path, text, fs::ReadKinds::AnyButFolders)) continue;
    std::string_view rest(text);
    for (auto eol = rest.find('\n'); eol != std::string_view::npos; eol = rest.find('\n')) {
      std::string_view row = rest.substr(0, eol);
      rest.remove_prefix(eol + 1);
      next_field(row);  // the row number
      if (next_field(row) != local) continue;
      next_field(row);  // the remote address
      if (next_field(row) != kListenState) continue;
      for (int skip = 0; skip < 3; ++skip) next_field(row);
      const std::string_view uid_text = next_field(row);
      next_field(row);
      const std::string_view inode_text = next_field(row);
      unsigned long long uid = 0, inode = 0;
      auto [u_end, u_ec] = std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), uid);
      auto [i_end, i_ec] =
          std::from_chars(inode_text.data(), inode_text.data() + inode_text.size(), inode);
      if (u_ec != std::errc() || i_ec != std::errc() || inode == 0 || uid > UINT32_MAX) {
        return std::nullopt;
      }
      return ListeningSocket{static_cast<Owner>(uid), inode, true};
    }
  }
  return std::nullopt;
}

}  // namespace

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

SocketResult<Socket> accept_within(const Socket& listener, std::chrono::milliseconds wait,
                                   signals::WakeHandle wake) {
  const Deadline deadline = Clock::now() + std::max(wait, std::chrono::milliseconds::zero());
  short revents = 0;
  int ready = wait_for(fd_of(listener), POLLIN, deadline, revents, static_cast<int>(wake));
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
  int len = 0;
  if (!to_sockaddr(to, a, len)) return common::err(io_error("connect", EINVAL));
  const Deadline deadline = Clock::now() + std::max(limit, std::chrono::milliseconds::zero());

  int fd = ::socket(a.base.sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return common::err(io_error("socket", errno));
  Socket s(fd);
  if (::connect(fd, &a.base, static_cast<socklen_t>(len)) != 0) {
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
      if (errno == EINTR || would_block(errno)) continue;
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

SocketStatus write_all(const Socket& socket, std::string_view bytes, Deadline deadline) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::send(fd_of(socket), p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!would_block(errno)) return common::err(io_error("send", errno));
      short revents = 0;
      int ready = wait_for(fd_of(socket), POLLOUT, deadline, revents);
      if (ready < 0) return common::err(io_error("poll", errno));
      if (ready == 0) return common::err(timed_out("send"));
      continue;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return common::Unit{};
}

std::optional<std::chrono::milliseconds> since_last_received(const Socket& socket) {
  tcp_info info;
  std::memset(&info, 0, sizeof info);
  socklen_t len = sizeof info;
  if (::getsockopt(fd_of(socket), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  if (len < offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(info.tcpi_last_data_recv);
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
    if (n < 0 && errno != EINTR && !would_block(errno)) {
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

PeerLookup peer_owner_asked(const Socket& socket) {
  auto ends = connection_ends(socket);
  if (!ends) return {};
  return ask_kernel(*ends);
}

std::optional<Owner> peer_owner_from_tables(const Socket& socket) {
  auto ends = connection_ends(socket);
  if (!ends) return std::nullopt;
  return owner_from_tables(*ends);
}

std::optional<Owner> peer_owner(const Socket& socket) {
  auto ends = connection_ends(socket);
  if (!ends) return std::nullopt;
  if (auto lookup = ask_kernel(*ends); lookup.found) return lookup.owner;
  return owner_from_tables(*ends);
}

std::optional<ListeningSocket> listening_socket(const Endpoint& at) {
  SockAddr a;
  int len = 0;
  if (!to_sockaddr(at, a, len)) return std::nullopt;
  bool asked = false;
  auto found = listener_from_kernel(a, asked);
  if (found || asked) return found;
  return listener_from_tables(a);
}

Owner this_user() { return static_cast<Owner>(::getuid()); }

bool peer_is_same_user(const Socket& socket) {
  auto uid = peer_owner(socket);
  return uid && *uid == this_user();
}

}  // namespace platform::socket
