#pragma once
// Loopback TCP: a listener on 127.0.0.1 with a port the system picks, bounded
// accept and connect, reads with a deadline, whole writes, and the owner of
// the other end of a local connection.
//
// Addresses are numeric texts only; nothing here looks up a name. Every
// socket is closed when its object goes and is never inherited by a child
// program. Writing to a peer that has gone gives an error and never ends the
// process.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/base/result.hpp"
#include "platform/signals.hpp"

namespace platform::socket {

// A user of this machine as the socket owners below name one: a number
// compared for equality only (the user's number where the system gives users
// numbers; a Windows layer numbers the users' security ids it meets).
using Owner = std::uint32_t;
using Deadline = std::chrono::steady_clock::time_point;

// A numeric address ("127.0.0.1", "::1") and a port.
struct Endpoint {
  std::string address;
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// "127.0.0.1:4000" for IPv4, "[::1]:4000" for IPv6.
std::string to_string(const Endpoint& endpoint);

// Reads "<dotted IPv4>:<port>" or "[<IPv6>]:<port>", the port in decimal
// digits up to 65535. Nothing for any other text (names included).
std::optional<Endpoint> parse_endpoint(std::string_view text);

// True for a numeric address in 127.0.0.0/8 or the IPv6 address ::1; false
// for every other text, names included.
bool is_loopback(std::string_view address);

struct SocketError {
  enum class Kind {
    Io,        // the system call failed; `code` says why
    TimedOut,  // the wait ran out first
    Closed,    // the peer ended the stream before all bytes asked for came
  };
  Kind kind = Kind::Io;
  std::string step;  // what failed, such as "bind", "connect" or "recv"
  std::error_code code;

  // The system's text of `code` ("timed out" and "connection closed by peer"
  // for the other two kinds).
  std::string reason() const;
  // "<step>: <reason>"
  std::string message() const;
};

template <class T>
using SocketResult = common::Result<T, SocketError>;
using SocketStatus = SocketResult<common::Unit>;

// One open socket, listening or connected; closed by its destructor.
class Socket {
 public:
  using Handle = std::intptr_t;

  Socket() = default;
  explicit Socket(Handle handle) : handle_(handle) {}
  Socket(Socket&& other) noexcept : handle_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = other.release();
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  bool is_open() const { return handle_ != kNone; }
  Handle handle() const { return handle_; }
  void close();

 private:
  static constexpr Handle kNone = -1;
  Handle release() {
    Handle h = handle_;
    handle_ = kNone;
    return h;
  }
  Handle handle_ = kNone;
};

// A listening socket on 127.0.0.1 with an ephemeral port (read it back with
// local_endpoint). No socket option is set.
SocketResult<Socket> listen_loopback();

// The address this socket is bound to, and the address of its peer.
SocketResult<Endpoint> local_endpoint(const Socket& socket);
SocketResult<Endpoint> peer_endpoint(const Socket& socket);

// Waits at most `wait` (0: no wait) for a pending connection on a listening
// socket and accepts it. Nothing pending in time is TimedOut. A connection
// already pending is accepted even with a wait of 0. A `wake` handle that is
// ready (signals::stop_wake) ends the wait early, as TimedOut, unless a
// connection is pending too.
SocketResult<Socket> accept_within(const Socket& listener, std::chrono::milliseconds wait,
                                   signals::WakeHandle wake = signals::kNoWake);

// Connects to the endpoint, giving up after `limit`. The connected socket is
// blocking.
SocketResult<Socket> connect_within(const Endpoint& to, std::chrono::milliseconds limit);

// Reads exactly `count` bytes, waiting for them no later than the deadline
// (with a deadline already past, only bytes already arrived are taken). A
// peer that ends the stream early gives Closed; one that stalls, TimedOut.
SocketResult<std::string> read_exact(const Socket& socket, std::size_t count, Deadline deadline);

// Writes every byte, however many calls it takes. A closed peer is an error.
SocketStatus write_all(const Socket& socket, std::string_view bytes);
// The same, giving up with TimedOut once the deadline has passed: a peer that
// stops reading (a stopped process, one blocked elsewhere) cannot hold the
// writer for good.
SocketStatus write_all(const Socket& socket, std::string_view bytes, Deadline deadline);

// How long ago the last bytes of data arrived on this connection, as the
// system counts it (to a few milliseconds); nothing when it cannot tell.
std::optional<std::chrono::milliseconds> since_last_received(const Socket& socket);

// Ends the sending direction: the peer reads the end of the stream, while
// this side can still read and still shows as open to the peer.
SocketStatus shutdown_write(const Socket& socket);

// Waits no later than the deadline for the peer to end its side of the stream
// in order (bytes it sends meanwhile are dropped). A peer that resets the
// connection instead gives an Io error (connection reset).
SocketStatus wait_peer_close(const Socket& socket, Deadline deadline);

// Closes at once with a reset instead of an orderly end, so that a peer
// waiting in wait_peer_close learns its bytes were not taken.
void close_reset(Socket& socket);

// The user owning the socket at the other end of a connection on this
// machine: the socket whose local address is this connection's peer address
// and whose remote address is this connection's local address. The system is
// asked for that one socket; where it cannot be asked or names no such socket,
// its TCP tables are searched for it. Nothing when there is no such
// socket, when neither way can tell, or when the socket no longer belongs to
// an open socket of a process (a peer that has already closed its end has no
// owner left to name).
std::optional<Owner> peer_owner(const Socket& socket);

// The answer of the system asked for that one socket alone. `found` is false
// when it could not be asked or named no such socket; a system without that
// lookup for TCP gives the same answer, so only the tables can tell then.
struct PeerLookup {
  bool found = false;
  std::optional<Owner> owner;  // nothing for a socket no process holds any more
};
PeerLookup peer_owner_asked(const Socket& socket);

// The system's TCP tables alone: the way for a system that cannot be asked.
std::optional<Owner> peer_owner_from_tables(const Socket& socket);

// True only when peer_owner names the user this process runs as.
bool peer_is_same_user(const Socket& socket);

// The socket listening at a local address, as the system knows it: its
// owner and its identity, the one holds_socket (platform/process.hpp) finds
// among what its holder keeps open.
struct ListeningSocket {
  Owner owner = 0;
  std::uint64_t id = 0;
  // False when the system names the holder (`id`) but its user cannot be
  // read from here (`owner` then means nothing): on Windows a process at a
  // higher integrity level than this one, such as an elevated one of this
  // very user, refuses to show its token, as another user's does.
  bool owner_known = true;
};
// Asked of the system for that one socket, as for a peer; where it cannot be
// asked, found in the system's TCP tables. Nothing when no socket listens there, or neither way
// can tell.
std::optional<ListeningSocket> listening_socket(const Endpoint& at);
// The user this process runs as, as the socket owners above are given.
Owner this_user();

}  // namespace platform::socket
