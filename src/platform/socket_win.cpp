#include <winsock2.h>

#include "platform/socket.hpp"
#include "platform/unavailable.hpp"

// Loopback sockets are not offered on this platform yet: every call that
// would open or use one fails with "not available on this platform".
namespace platform::socket {

namespace {

SocketError unavailable(std::string step) {
  return SocketError{SocketError::Kind::Io, std::move(step), not_available()};
}

}  // namespace

void Socket::close() {
  if (handle_ != kNone) ::closesocket(static_cast<SOCKET>(release()));
}

SocketResult<Socket> listen_loopback() { return common::err(unavailable("socket")); }

SocketResult<Endpoint> local_endpoint(const Socket&) {
  return common::err(unavailable("getsockname"));
}

SocketResult<Endpoint> peer_endpoint(const Socket&) {
  return common::err(unavailable("getpeername"));
}

SocketResult<Socket> accept_within(const Socket&, std::chrono::milliseconds, signals::WakeHandle) {
  return common::err(unavailable("accept"));
}

SocketResult<Socket> connect_within(const Endpoint&, std::chrono::milliseconds) {
  return common::err(unavailable("connect"));
}

SocketResult<std::string> read_exact(const Socket&, std::size_t, Deadline) {
  return common::err(unavailable("recv"));
}

SocketStatus write_all(const Socket&, std::string_view) { return common::err(unavailable("send")); }

SocketStatus write_all(const Socket&, std::string_view, Deadline) {
  return common::err(unavailable("send"));
}

std::optional<std::chrono::milliseconds> since_last_received(const Socket&) { return std::nullopt; }

SocketStatus shutdown_write(const Socket&) { return common::err(unavailable("shutdown")); }

SocketStatus wait_peer_close(const Socket&, Deadline) { return common::err(unavailable("recv")); }

void close_reset(Socket& socket) { socket.close(); }

PeerLookup peer_owner_asked(const Socket&) { return {}; }

std::optional<Owner> peer_owner_from_tables(const Socket&) { return std::nullopt; }

std::optional<Owner> peer_owner(const Socket&) { return std::nullopt; }

bool peer_is_same_user(const Socket&) { return false; }

std::optional<ListeningSocket> listening_socket(const Endpoint&) { return std::nullopt; }

Owner this_user() { return 0; }

}  // namespace platform::socket
