/*
 * Converts numeric endpoint text to and from the system's address union, and turns deadlines into
 * poll time-outs. Host names are not resolved: text that parses as neither IPv4 nor IPv6 is
 * refused.
 */
#include "platform/socket_address.hpp"

#ifndef _WIN32
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

namespace platform::socket {

bool to_sockaddr(const Endpoint& e, SockAddr& out, int& len) {
  // Clears the fields not set below, such as the IPv6 scope id. A failed call therefore still
  // wipes `out`, but leaves `len` as it was.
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

int millis_until(Deadline deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // With 0.3 ms left this gives 1; truncating to 0 would make the caller's poll return at once,
  // too early.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // Clamped before narrowing, since a negative result would make poll wait without limit.
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

SocketError timed_out(std::string step) {
  return SocketError{SocketError::Kind::TimedOut, std::move(step),
                     std::make_error_code(std::errc::timed_out)};
}

}  // namespace platform::socket
