/*
 * Converts endpoints between text and an address with a port, tests addresses for loopback and
 * words socket errors. Parsing splits off the port, lets inet_pton judge the address and keeps its
 * text as written, so two spellings of one IPv6 address make unequal endpoints.
 */
#include "platform/socket.hpp"

// The address parser the system offers on each platform, under the same name.
#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <utility>

namespace platform::socket {

namespace {

// Decimal digits only, the value within 16 bits.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Checked after each digit, so value never passes 655359 and a long run of digits cannot
    // overflow it. Leading zeros are accepted: "0080" gives 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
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
    // In "[::1]:4000" close is 4, so the address is the 3 characters from index 1 and the port
    // starts at index 6.
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    address = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    in6_addr v6;
    if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return std::nullopt;
  } else {
    // An IPv6 address without brackets, as in "::1:4000", splits into "::1" and "4000" here and is
    // then refused by the IPv4 parse.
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
    // inet_pton stores network byte order, so byte 0 is the first octet on any host.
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
    case Kind::TimedOut: return "timed out";
    case Kind::Closed: return "connection closed by peer";
    // Only Io reads code; the other kinds have returned by then and may leave it unset.
    case Kind::Io: break;
  }
  return code.message();
}

std::string SocketError::message() const { return step + ": " + reason(); }

}  // namespace platform::socket
