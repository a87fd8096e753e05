#include "platform/socket.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/spawn.hpp"
#include "support/test_env.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

namespace sock = platform::socket;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// Wine names no process for an open connection in its TCP table (only for
// one that has begun to close), and closes a socket in order where Windows
// resets it: the cases that need either run on a real Windows machine only.
bool under_wine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
  return false;
#endif
}
#define SKIP_UNDER_WINE(what) \
  if (under_wine()) GTEST_SKIP() << "wine " what ": a real Windows machine shows it"

// Past this, a wait that should have ended at its bound hangs.
constexpr long kHang = testenv::kHangMs;

// A listener with one client connected to it and the server's end accepted.
struct Connection {
  sock::Socket listener;
  sock::Endpoint address;
  sock::Socket client;
  sock::Socket server;
};

Connection connect_pair() {
  Connection c;
  auto l = sock::listen_loopback();
  EXPECT_TRUE(l.ok()) << l.error().message();
  c.listener = std::move(l).value();
  c.address = *sock::local_endpoint(c.listener);
  auto client = sock::connect_within(c.address, milliseconds(2000));
  EXPECT_TRUE(client.ok()) << client.error().message();
  c.client = std::move(client).value();
  auto server = sock::accept_within(c.listener, milliseconds(2000));
  EXPECT_TRUE(server.ok()) << server.error().message();
  c.server = std::move(server).value();
  return c;
}

TEST(Socket, ListensOnLoopbackAndCarriesBytesBothWays) {
  auto c = connect_pair();
  EXPECT_EQ(c.address.address, "127.0.0.1");
  EXPECT_NE(c.address.port, 0);
  EXPECT_EQ(*sock::peer_endpoint(c.server), *sock::local_endpoint(c.client));
  EXPECT_EQ(*sock::peer_endpoint(c.client), c.address);

  ASSERT_TRUE(sock::write_all(c.client, "hello").ok());
  auto got = sock::read_exact(c.server, 5, Clock::now() + milliseconds(2000));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "hello");

  ASSERT_TRUE(sock::write_all(c.server, "back").ok());
  EXPECT_EQ(sock::read_exact(c.client, 4, Clock::now() + milliseconds(2000)).value_or(""), "back");
}

TEST(Socket, AcceptGivesUpAfterItsWait) {
  auto listener = std::move(sock::listen_loopback()).value();
  auto start = Clock::now();
  auto r = sock::accept_within(listener, milliseconds(200));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, sock::SocketError::Kind::TimedOut);
  EXPECT_GE(since(start).count(), 150);
  EXPECT_LT(since(start).count(), kHang);

  start = Clock::now();
  r = sock::accept_within(listener, milliseconds(0));
  EXPECT_EQ(r.error().kind, sock::SocketError::Kind::TimedOut);
  EXPECT_LT(since(start).count(), kHang);
}

TEST(Socket, AcceptWithoutWaitStillTakesAPendingConnection) {
  auto listener = std::move(sock::listen_loopback()).value();
  auto client = sock::connect_within(*sock::local_endpoint(listener), milliseconds(2000));
  ASSERT_TRUE(client.ok());
  EXPECT_TRUE(sock::accept_within(listener, milliseconds(0)).ok());
}

TEST(Socket, ConnectFailsWhenNothingListens) {
  sock::Endpoint gone;
  {
    auto listener = std::move(sock::listen_loopback()).value();
    gone = *sock::local_endpoint(listener);
  }
  auto r = sock::connect_within(gone, milliseconds(2000));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, sock::SocketError::Kind::Io);
  EXPECT_EQ(r.error().code, std::errc::connection_refused);
}

TEST(Socket, ConnectToAnUnansweringAddressEndsWithinItsBound) {
  // A documentation-only address: either unreachable at once or unanswered,
  // when the system would go on trying for minutes.
  auto start = Clock::now();
  auto r = sock::connect_within({"192.0.2.1", 9}, milliseconds(300));
  EXPECT_FALSE(r.ok());
  EXPECT_LT(since(start).count(), kHang);
}

TEST(Socket, ConnectRefusesAnAddressThatIsNoNumber) {
  auto r = sock::connect_within({"localhost", 80}, milliseconds(300));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, std::errc::invalid_argument);
}

TEST(Socket, AStalledPeerMakesTheReadTimeOut) {
  for (std::string sent : {"", "ab"}) {
    auto c = connect_pair();
    ASSERT_TRUE(sock::write_all(c.client, sent).ok());
    auto start = Clock::now();
    auto r = sock::read_exact(c.server, 4, Clock::now() + milliseconds(300));
    ASSERT_FALSE(r.ok()) << sent;
    EXPECT_EQ(r.error().kind, sock::SocketError::Kind::TimedOut) << sent;
    EXPECT_GE(since(start).count(), 250) << sent;
    EXPECT_LT(since(start).count(), kHang) << sent;
  }
}

TEST(Socket, APeerThatEndsEarlyGivesClosed) {
  auto c = connect_pair();
  ASSERT_TRUE(sock::write_all(c.client, "ab").ok());
  c.client.close();
  auto r = sock::read_exact(c.server, 4, Clock::now() + milliseconds(2000));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, sock::SocketError::Kind::Closed);
}

TEST(Socket, APastDeadlineStillTakesBytesAlreadyThere) {
  auto c = connect_pair();
  ASSERT_TRUE(sock::write_all(c.client, "abcd").ok());
  // Let the bytes arrive first.
  ASSERT_TRUE(sock::read_exact(c.server, 1, Clock::now() + milliseconds(2000)).ok());
  auto r = sock::read_exact(c.server, 3, Clock::now() - milliseconds(50));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "bcd");
  EXPECT_TRUE(sock::read_exact(c.server, 0, Clock::now() - milliseconds(50)).ok());
}

TEST(Socket, WritingToAClosedPeerIsAnErrorNotASignal) {
  auto c = connect_pair();
  sock::close_reset(c.server);
  const std::string chunk(65536, 'x');
  bool failed = false;
  for (int i = 0; i < 200 && !failed; ++i) failed = !sock::write_all(c.client, chunk).ok();
  // Reaching this line at all means no SIGPIPE ended the process.
  EXPECT_TRUE(failed);
}

TEST(Socket, ASenderLearnsWhetherItsBytesWereTaken) {
  {
    // Read, then an orderly close: the sender sees the end of the stream.
    auto c = connect_pair();
    ASSERT_TRUE(sock::write_all(c.client, "frame").ok());
    ASSERT_TRUE(sock::shutdown_write(c.client).ok());
    ASSERT_TRUE(sock::read_exact(c.server, 5, Clock::now() + milliseconds(2000)).ok());
    c.server.close();
    EXPECT_TRUE(sock::wait_peer_close(c.client, Clock::now() + milliseconds(2000)).ok());
  }
  SKIP_UNDER_WINE("closes in order where Windows resets");
  {
    // Refused unread with a reset: an error for the sender.
    auto c = connect_pair();
    ASSERT_TRUE(sock::write_all(c.client, "frame").ok());
    ASSERT_TRUE(sock::shutdown_write(c.client).ok());
    sock::close_reset(c.server);
    auto r = sock::wait_peer_close(c.client, Clock::now() + milliseconds(2000));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, std::errc::connection_reset);
  }
  {
    // Not taken at all in time.
    auto c = connect_pair();
    ASSERT_TRUE(sock::shutdown_write(c.client).ok());
    auto r = sock::wait_peer_close(c.client, Clock::now() + milliseconds(200));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, sock::SocketError::Kind::TimedOut);
  }
}

// The owner of the other end as each way of finding it tells: the kernel with
// the tables behind it, the kernel alone and the tables alone.
struct OwnerWay {
  const char* name;
  std::optional<sock::Owner> (*uid_of)(const sock::Socket&);
};

[[maybe_unused]] std::optional<sock::Owner> uid_from_kernel(const sock::Socket& socket) {
  auto lookup = sock::peer_owner_asked(socket);
  // The kernels these tests run on answer the question; no answer means the
  // request itself is wrong.
  EXPECT_TRUE(lookup.found);
  return lookup.owner;
}

const OwnerWay kOwnerWays[] = {
    {"peer_owner", sock::peer_owner},
#ifndef _WIN32  // Windows looks up no single socket: the tables are its only way
    {"kernel", uid_from_kernel},
#endif
    {"tables", sock::peer_owner_from_tables},
};

TEST(SocketPeer, OurOwnConnectionIsOfTheSameUser) {
  SKIP_UNDER_WINE("names no owner of an open connection");
  auto c = connect_pair();
  EXPECT_TRUE(sock::peer_owner(c.server).has_value());
  EXPECT_TRUE(sock::peer_is_same_user(c.server));
  EXPECT_TRUE(sock::peer_is_same_user(c.client));
  // A peer that has shut down its sending side is still open and still named.
  ASSERT_TRUE(sock::shutdown_write(c.client).ok());
  EXPECT_TRUE(sock::peer_is_same_user(c.server));
}

TEST(SocketPeer, EachWayNamesTheOwnerOfAnOpenPeer) {
  SKIP_UNDER_WINE("names no owner of an open connection");
  auto c = connect_pair();
  ASSERT_TRUE(sock::peer_is_same_user(c.server));
  const auto ours = sock::peer_owner(c.server);
  for (const auto& way : kOwnerWays) {
    EXPECT_EQ(way.uid_of(c.server), ours) << way.name;
    EXPECT_EQ(way.uid_of(c.client), ours) << way.name;
  }
  ASSERT_TRUE(sock::shutdown_write(c.client).ok());
  for (const auto& way : kOwnerWays) EXPECT_EQ(way.uid_of(c.server), ours) << way.name;
}

TEST(SocketPeer, EachWayFindsItsRowAmongManyConnections) {
  SKIP_UNDER_WINE("names no owner of an open connection");
  // Enough connections that the tables run to several reads.
  auto listener = std::move(sock::listen_loopback()).value();
  const auto address = *sock::local_endpoint(listener);
  std::vector<sock::Socket> clients;
  std::vector<sock::Socket> servers;
  for (int i = 0; i < 400; ++i) {
    auto client = sock::connect_within(address, milliseconds(2000));
    ASSERT_TRUE(client.ok()) << client.error().message();
    clients.push_back(std::move(client).value());
    auto server = sock::accept_within(listener, milliseconds(2000));
    ASSERT_TRUE(server.ok()) << server.error().message();
    servers.push_back(std::move(server).value());
  }
  ASSERT_TRUE(sock::peer_is_same_user(servers.front()));
  const auto ours = sock::peer_owner(servers.front());
  for (const auto& way : kOwnerWays) {
    int missed = 0;
    for (const auto& server : servers) missed += way.uid_of(server) != ours;
    EXPECT_EQ(missed, 0) << way.name;
  }
}

TEST(SocketPeer, APeerThatHasClosedHasNoOwnerLeft) {
  for (const auto& way : kOwnerWays) {
    auto c = connect_pair();
    ASSERT_TRUE(sock::write_all(c.client, "frame").ok());
    c.client.close();
    // The closed socket lingers in the tables for a while without an owner.
    std::optional<sock::Owner> uid = 0;
    for (auto start = Clock::now(); uid && since(start).count() < kHang;) {
      uid = way.uid_of(c.server);
      if (uid) std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_FALSE(uid.has_value()) << way.name;
    EXPECT_FALSE(sock::peer_is_same_user(c.server)) << way.name;
  }
}

TEST(SocketPeer, ADualStackPeerIsFoundInTheIpv6Table) {
  SKIP_UNDER_WINE("names no owner of an open connection");
  auto listener = std::move(sock::listen_loopback()).value();
  const auto port = sock::local_endpoint(listener)->port;
  auto client = sock::connect_within({"::ffff:127.0.0.1", port}, milliseconds(2000));
  if (!client.ok()) GTEST_SKIP() << "no IPv6 here: " << client.error().message();
  auto server = sock::accept_within(listener, milliseconds(2000));
  ASSERT_TRUE(server.ok());
  EXPECT_TRUE(sock::peer_is_same_user(*server));
  const auto ours = sock::peer_owner(*server);
  for (const auto& way : kOwnerWays) {
    EXPECT_EQ(way.uid_of(*server), ours) << way.name;
    EXPECT_EQ(way.uid_of(*client), ours) << way.name;
  }
}

// The socket listening at an address is found with its owner, and only the
// process that holds it is named its holder: what a sender checks before it
// trusts a registry row.
TEST(SocketPeer, TheListeningSocketIsOursAndHeldByThisProcessAlone) {
  SKIP_UNDER_WINE("names no owner of a listening socket");
  auto listener = std::move(sock::listen_loopback()).value();
  const auto address = *sock::local_endpoint(listener);
  const auto found = sock::listening_socket(address);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->owner, sock::this_user());
  EXPECT_TRUE(platform::holds_socket(platform::current_pid(), found->id));
  const auto parent = platform::get_parent_pid();
  ASSERT_TRUE(parent.has_value());
  EXPECT_FALSE(platform::holds_socket(*parent, found->id));
  listener.close();
  EXPECT_FALSE(sock::listening_socket(address).has_value());
}

TEST(SocketPeer, AnotherUsersConnectionIsNotOurs) {
  auto listener = std::move(sock::listen_loopback()).value();
  const auto port = sock::local_endpoint(listener)->port;
  // Only a privileged run can start a client as another user.
  // The client stays connected until this end closes, so that its owner is
  // still there to be found.
  platform::SpawnRequest req;
  req.program = "setpriv";
  req.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "bash", "-c",
              "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + " && read -r -t 120 _ <&3"};
  req.time_limit = milliseconds(testenv::kRunHangMs);
  std::atomic<bool> client_ended{false};
  std::thread runner([&] {
    (void)platform::run_captured(req);
    client_ended = true;
  });
  // Until the client connects, or ends without having connected (a run that
  // may not change its user).
  auto server = sock::accept_within(listener, milliseconds(100));
  for (auto start = Clock::now(); !server.ok() && since(start).count() < kHang;) {
    const bool ended = client_ended;
    server = sock::accept_within(listener, milliseconds(100));
    if (ended) break;
  }
  if (server.ok()) {
    EXPECT_EQ(sock::peer_owner(*server), std::optional<sock::Owner>(65534));
    EXPECT_FALSE(sock::peer_is_same_user(*server));
    for (const auto& way : kOwnerWays) {
      EXPECT_EQ(way.uid_of(*server), std::optional<sock::Owner>(65534)) << way.name;
    }
    server->close();
  }
  listener.close();
  runner.join();
  if (!server.ok()) GTEST_SKIP() << "cannot run a client as another user here";
}

TEST(SocketAddress, ParsesNumericEndpointsOnly) {
  struct Case {
    const char* text;
    std::optional<sock::Endpoint> want;
  };
  const Case cases[] = {
      {"127.0.0.1:4000", sock::Endpoint{"127.0.0.1", 4000}},
      {"10.1.2.3:0", sock::Endpoint{"10.1.2.3", 0}},
      {"127.0.0.1:65535", sock::Endpoint{"127.0.0.1", 65535}},
      {"[::1]:80", sock::Endpoint{"::1", 80}},
      {"[fe80::1:2]:9", sock::Endpoint{"fe80::1:2", 9}},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {"127.0.0.1:8a", std::nullopt},
      {"127.1:80", std::nullopt},
      {"localhost:80", std::nullopt},
      {"::1:80", std::nullopt},
      {"[::1]80", std::nullopt},
      {"[127.0.0.1]:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sock::parse_endpoint(c.text), c.want) << c.text;

  EXPECT_EQ(sock::to_string({"127.0.0.1", 4000}), "127.0.0.1:4000");
  EXPECT_EQ(sock::to_string({"::1", 80}), "[::1]:80");
  for (const char* text : {"127.0.0.1:4000", "[::1]:80"}) {
    EXPECT_EQ(sock::to_string(*sock::parse_endpoint(text)), text);
  }
}

TEST(SocketAddress, TellsLoopbackAddresses) {
  struct Case {
    const char* address;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},    {"127.255.255.254", true}, {"127.0.0.0", true},
      {"::1", true},          {"0:0:0:0:0:0:0:1", true}, {"128.0.0.1", false},
      {"126.255.255.255", false}, {"10.0.0.1", false},   {"0.0.0.0", false},
      {"::", false},          {"::ffff:127.0.0.1", false}, {"localhost", false},
      {"", false},            {"127.0.0.1:80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sock::is_loopback(c.address), c.loopback) << c.address;
}

}  // namespace
