/*
 * Checks how find_owner works out which process and which user hold one end of a TCP connection or
 * a listening socket. No real sockets or processes take part: each Case carries made-up tables and
 * the expected answer, ask hands them to find_owner through two callbacks, and expect_answers
 * compares kind, user and pid. Since the table callback can answer differently after its first
 * call, a case can also show a row that changes while its holder is looked up.
 */
#include "platform/tcp_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

namespace table = platform::socket::tcp_table;
using Kind = table::Answer::Kind;
using User = table::ProcessUser;

constexpr const char* kOurs = "S-1-5-21-1-2-3-1001";
constexpr const char* kTheirs = "S-1-5-21-1-2-3-1002";

// Dereferences the result unchecked, so the address must be numeric; a name such as "localhost"
// has no side.
table::Side side(const char* address, std::uint16_t port) {
  return *table::side_of({address, port});
}

table::Row connection(table::Side local, table::Side remote, std::uint32_t pid) {
  return {false, local, remote, pid};
}

table::Row listening(table::Side local, std::uint32_t pid) { return {true, local, {}, pid}; }

// One lookup: the tables before and after the holder's user is read, and
// the users of the pids.
struct Case {
  const char* name;
  table::Table before;
  table::Table after;  // empty: the same as before
  bool listening = false;
  table::Side local;
  table::Side remote;
  Kind kind;
  std::string user;
  // Expected even where the user is empty: 400 for a holder that has gone, 300 for an unreadable
  // one, and for a stale row the pid of the first read (100, not 200).
  std::uint32_t pid = 0;
};

// The first table read gets before and later ones get after, so reads must be 0 when a case
// starts. An empty after means no change and cannot stand for a table that lost all its rows; the
// case of the vanished listener therefore leaves an unrelated row on port 5001.
table::Answer ask(const Case& c, int& reads) {
  const std::map<std::uint32_t, User> users = {
      {100, {User::Kind::Named, kOurs}},
      {200, {User::Kind::Named, kTheirs}},
      {300, {User::Kind::Unreadable, {}}},
      {400, {User::Kind::Gone, {}}},
  };
  return table::find_owner(
      c.local, c.remote, c.listening,
      [&] { return reads++ == 0 || c.after.empty() ? c.before : c.after; },
      [&](std::uint32_t pid) {
        auto it = users.find(pid);
        return it == users.end() ? User{User::Kind::Gone, {}} : it->second;
      });
}

template <std::size_t N>
void expect_answers(const Case (&cases)[N]) {
  for (const auto& c : cases) {
    int reads = 0;
    const auto answer = ask(c, reads);
    EXPECT_EQ(answer.kind, c.kind) << c.name;
    EXPECT_EQ(answer.user, c.user) << c.name;
    EXPECT_EQ(answer.pid, c.pid) << c.name;
  }
}

// The sender's end of a connection to a listener on port 5000: its own
// connection row is keyed by the sender's port 60000, and the listener's
// accepted end has the listener's port as its local side, like the
// listening socket itself.
TEST(PeerTable, TheRowWithBothEndsNamesItsHolder) {
  const auto listener = side("127.0.0.1", 5000);
  const auto sender = side("127.0.0.1", 60000);
  // The accepted end mirrors the sender's row and comes first, under pid 400, which has gone. A
  // lookup that swapped the two ends, or took any row with local port 5000 for the listener, would
  // meet 400 and answer NoProcess instead of pid 200 or 100.
  const table::Table busy = {
      connection(listener, sender, 400),  // the listener's accepted end
      connection(side("127.0.0.1", 60001), listener, 100), listening(listener, 100),
      connection(sender, listener, 200),  // the sender's end
  };
  const Case cases[] = {
      {"the sender's end, another user's",
       busy,
       {},
       false,
       sender,
       listener,
       Kind::User,
       kTheirs,
       200},
      {"the listening socket, not its accepted end",
       busy,
       {},
       true,
       listener,
       {},
       Kind::User,
       kOurs,
       100},
      {"the same user served",
       {connection(sender, listener, 100)},
       {},
       false,
       sender,
       listener,
       Kind::User,
       kOurs,
       100},
      {"no row with both ends",
       busy,
       {},
       false,
       sender,
       side("127.0.0.1", 5001),
       Kind::NoSocket,
       "",
       0},
      {"no listening row there",
       {connection(listener, sender, 100)},
       {},
       true,
       listener,
       {},
       Kind::NoSocket,
       "",
       0},
      {"a row of no process",
       {connection(sender, listener, 0)},
       {},
       false,
       sender,
       listener,
       Kind::NoProcess,
       "",
       0},
      {"a process that has gone",
       {connection(sender, listener, 400)},
       {},
       false,
       sender,
       listener,
       Kind::NoProcess,
       "",
       400},
      {"a holder whose user cannot be read",
       {listening(listener, 300)},
       {},
       true,
       listener,
       {},
       Kind::Unreadable,
       "",
       300},
      {"a row that passed to another process",
       {connection(sender, listener, 100)},
       {connection(sender, listener, 200)},
       false,
       sender,
       listener,
       Kind::Stale,
       "",
       100},
      {"a row gone while its user was read",
       {listening(listener, 100)},
       {listening(side("127.0.0.1", 5001), 100)},
       true,
       listener,
       {},
       Kind::Stale,
       "",
       100},
  };
  expect_answers(cases);
}

TEST(PeerTable, IPv6RowsAndMappedIPv4) {
  const auto v6_listener = side("::1", 5000);
  const auto v6_sender = side("::1", 60000);
  // A dual-stack socket shows an IPv4 peer in its mapped form.
  const auto mapped_sender = side("::ffff:127.0.0.1", 60000);
  const table::Table rows = {
      connection(v6_sender, v6_listener, 200),
      connection(mapped_sender, side("::ffff:127.0.0.1", 5000), 100),
      listening(v6_listener, 100),
  };
  const Case cases[] = {
      {"an IPv6 connection", rows, {}, false, v6_sender, v6_listener, Kind::User, kTheirs, 200},
      {"an IPv6 listener", rows, {}, true, v6_listener, {}, Kind::User, kOurs, 100},
      {"an IPv4 key finds the mapped row",
       rows,
       {},
       false,
       side("127.0.0.1", 60000),
       side("127.0.0.1", 5000),
       Kind::User,
       kOurs,
       100},
      {"::1 is not 127.0.0.1", rows, {}, true, side("127.0.0.1", 5000), {}, Kind::NoSocket, "", 0},
  };
  expect_answers(cases);
}

// A mapped address and its plain IPv4 form compare equal, which lets an IPv4 key match a
// dual-stack row; the port is part of the comparison.
TEST(PeerTable, OnlyNumericAddressesHaveASide) {
  EXPECT_FALSE(table::side_of({"localhost", 80}));
  EXPECT_EQ(side("127.0.0.1", 1), side("::ffff:127.0.0.1", 1));
  EXPECT_NE(side("127.0.0.1", 1), side("127.0.0.1", 2));
}

}  // namespace
