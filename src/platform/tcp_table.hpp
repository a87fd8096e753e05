#pragma once
// Finding the owner of a local socket in the system's TCP tables, where the
// system keys each socket by its two ends and names the process holding it,
// but not the user (a Windows layer reads the user from that process).
//
// The matching is kept apart from the reading so that it can be shown with
// tables made by hand: a test machine's own tables may name no process.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/socket.hpp"

namespace platform::socket::tcp_table {

// One end of a connection as the tables key it: the address in its IPv6
// form (an IPv4 address mapped, as a dual-stack socket shows one) and the
// port. An IPv4 row and the mapped form of its address compare equal.
struct Side {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  bool operator==(const Side&) const = default;
};

// The side of a numeric endpoint; nothing for any other text.
std::optional<Side> side_of(const Endpoint& endpoint);

struct Row {
  bool listening = false;
  Side local;
  Side remote;            // not looked at in a listening row
  std::uint32_t pid = 0;  // 0: no process holds the socket any more
};
// The rows of both families, IPv4 and IPv6, in the order the system gave them.
using Table = std::vector<Row>;

// The user a process runs as, as far as this process may read it.
struct ProcessUser {
  enum class Kind {
    Named,       // `user` holds it
    Gone,        // no such process
    Unreadable,  // the process or its token refused us
  };
  Kind kind = Kind::Gone;
  std::string user;  // the system's name of the user (a security id as text)
};

// What the tables answer for one socket.
struct Answer {
  enum class Kind {
    User,        // the socket is held by `pid`, which runs as `user`
    NoSocket,    // no row has those ends
    NoProcess,   // a row that no process holds, or whose process is gone
    Unreadable,  // held by `pid`, whose user cannot be read from here
    Stale,       // the row passed to another process while its user was read
  };
  Kind kind = Kind::NoSocket;
  std::string user;
  std::uint32_t pid = 0;
};

// The listening socket at `local` (`remote` is not looked at), or the
// connection whose local side is `local` and whose remote side is `remote`.
// `read` gives the tables now; it is asked again once the process is read,
// since the pid may have passed to another process in between. `user_of`
// reads the user of a pid.
Answer find_owner(const Side& local, const Side& remote, bool listening,
                  const std::function<Table()>& read,
                  const std::function<ProcessUser(std::uint32_t)>& user_of);

}  // namespace platform::socket::tcp_table
