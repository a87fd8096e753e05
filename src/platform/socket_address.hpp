#pragma once
// The system's socket addresses for the socket twins: numeric endpoints to
// and from them, and the pieces of a bounded wait that both twins share.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <optional>
#include <string>

#include "platform/socket.hpp"

namespace platform::socket {

union SockAddr {
  sockaddr base;
  sockaddr_in v4;
  sockaddr_in6 v6;
  sockaddr_storage storage;
};

// The address of a numeric IPv4 or IPv6 endpoint and its length; false for
// any other text.
bool to_sockaddr(const Endpoint& e, SockAddr& out, int& len);
// The endpoint of an IPv4 or IPv6 address; nothing for another family.
std::optional<Endpoint> from_sockaddr(const SockAddr& a);

// Milliseconds left until the deadline, rounded up so that a wait never ends
// just short of it; 0 once it has passed; at most what a poll takes.
int millis_until(Deadline deadline);

// The wait for `step` ran out.
SocketError timed_out(std::string step);

}  // namespace platform::socket
