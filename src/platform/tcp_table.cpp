/*
 * Names the user behind a TCP socket by matching its ends against table rows and then asking for
 * the user of the row's pid. Both lookups come in as functions, and the table is read before and
 * after the user, so an answer stands only if the same pid holds the socket both times. Rows match
 * only if their sides have the form side_of builds.
 */
#include "platform/tcp_table.hpp"

#include <cstring>

#include "platform/socket_address.hpp"

namespace platform::socket::tcp_table {

namespace {

std::optional<Row> find_row(const Table& table, const Side& local, const Side& remote,
                            bool listening) {
  for (const Row& row : table) {
    if (row.listening != listening || row.local != local) continue;
    if (!listening && row.remote != remote) continue;
    return row;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Side> side_of(const Endpoint& endpoint) {
  SockAddr a;
  int len = 0;
  if (!to_sockaddr(endpoint, a, len)) return std::nullopt;
  Side side;
  side.port = endpoint.port;
  if (a.base.sa_family == AF_INET) {
    side.address[10] = side.address[11] = 0xFF;
    std::memcpy(side.address.data() + 12, &a.v4.sin_addr, 4);
  } else {
    std::memcpy(side.address.data(), &a.v6.sin6_addr, 16);
  }
  return side;
}

Answer find_owner(const Side& local, const Side& remote, bool listening,
                  const std::function<Table()>& read,
                  const std::function<ProcessUser(std::uint32_t)>& user_of) {
  Answer answer;
  auto row = find_row(read(), local, remote, listening);
  // The answer starts out as NoSocket, so it is returned untouched here.
  if (!row) return answer;
  answer.pid = row->pid;
  if (row->pid == 0) {
    answer.kind = Answer::Kind::NoProcess;
    return answer;
  }
  ProcessUser user = user_of(row->pid);
  // The row is read again once the process has been read: the socket may
  // have closed and its pid passed to another process meanwhile, whose user
  // says nothing of the socket.
  auto again = find_row(read(), local, remote, listening);
  // A row that has vanished counts as Stale too, not as NoSocket; `pid` keeps the first reading.
  if (!again || again->pid != row->pid) {
    answer.kind = Answer::Kind::Stale;
    return answer;
  }
  switch (user.kind) {
    case ProcessUser::Kind::Named:
      answer.kind = Answer::Kind::User;
      answer.user = std::move(user.user);
      break;
    case ProcessUser::Kind::Gone: answer.kind = Answer::Kind::NoProcess; break;
    case ProcessUser::Kind::Unreadable: answer.kind = Answer::Kind::Unreadable; break;
  }
  return answer;
}

}  // namespace platform::socket::tcp_table
