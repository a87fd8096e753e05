// Bad input on a running listener's socket: frames that are not UTF-8, longer
// than the limit or cut short, and clients that connect and send nothing. The
// listener prints nothing for them, carries on, and every real message that
// arrives meanwhile is printed exactly once.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "common/base/event_escape.hpp"
#include "common/msg/registry.hpp"
#include "common/msg/spool.hpp"
#include "platform/socket.hpp"
#include "support/kez_home.hpp"

namespace {

namespace sock = platform::socket;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

std::string msg_line(const std::string& from, const std::string& body) {
  return "<EVENT type=\"msg\" from=\"" + from + "\">" +
         common::event_escape::event_body_escape(body) + "</EVENT>";
}

class Frames : public testenv::KezHome {
 protected:
  std::unique_ptr<testenv::Background> listen() {
    auto p = testenv::start_kez({"poll", "bob", "--setup", "--timeout", "100"}, options());
    EXPECT_TRUE(p->wait_for_err("READY:bob"));
    return p;
  }
  sock::Endpoint endpoint() {
    auto address = common::registry::lookup_address("bob", kezery_);
    EXPECT_TRUE(address.has_value());
    auto e = sock::parse_endpoint(address.value_or(""));
    EXPECT_TRUE(e.has_value());
    return e.value_or(sock::Endpoint{});
  }
  sock::Socket connect() {
    auto s = sock::connect_within(endpoint(), 2s);
    EXPECT_TRUE(s.ok());
    return s.ok() ? std::move(s).value() : sock::Socket{};
  }
  testenv::RunResult send(const std::string& body) {
    return testenv::run_kez({"send", "bob", "alice"}, options(body));
  }
};

TEST_F(Frames, BadFramesAreDroppedAndTheListenerCarriesOn) {
  struct Case {
    std::string name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"not-utf8", be32(4) + "\xff\xfe\xfd\n"},
      {"cut-utf8", be32(3) + "a\xc3\n"},
      {"over-limit", be32(16'777'217) + std::string(1000, 'x')},
      {"cut-short", be32(100) + "only ten b"},
      {"cut-header", std::string("\0\0", 2)},
      {"nothing", ""},
  };
  auto p = listen();
  for (const auto& c : cases) {
    {
      auto raw = connect();
      // The listener may already have reset the connection over the header
      // alone, so the rest of the write, or the shutdown, can fail here.
      (void)sock::write_all(raw, c.bytes);
      (void)sock::shutdown_write(raw);
      // The listener ends the connection without taking anything.
      (void)sock::wait_peer_close(raw, Clock::now() + 5s);
    }
    auto r = send("after " + c.name);
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(p->next_line(), msg_line("alice", "after " + c.name)) << c.name;
  }
  p->signal(SIGTERM);
  auto end = p->finish();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.out, "");
  EXPECT_EQ(common::spool::pending_count("bob", kezery_).value_or(0), 0);
}

// Clients that connect and then say nothing hold the listener up to its read
// limit each. A sender queued behind two of them gives up waiting and spools
// its message; the listener, reaching the sender's connection at last, must
// not print the frame as well.
TEST_F(Frames, ASenderQueuedBehindSilentClientsIsShownOnce) {
  auto p = listen();
  auto silent_a = connect();
  auto silent_b = connect();
  std::this_thread::sleep_for(100ms);
  auto r = send("behind the silent ones");
  EXPECT_EQ(r.status, 0) << r.err;

  std::vector<std::string> lines;
  // Past the second silent client's read limit, when a second copy would come.
  for (auto until = Clock::now() + 3s; Clock::now() < until;) {
    if (auto line = p->next_line(100)) lines.push_back(*line);
  }
  p->signal(SIGTERM);
  auto end = p->finish();
  EXPECT_EQ(end.status, 0);
  // What a slow listener printed only after the wait counts as well.
  std::istringstream rest(end.out);
  for (std::string line; std::getline(rest, line);) lines.push_back(line);
  std::size_t shown = 0;
  for (const auto& line : lines) shown += line == msg_line("alice", "behind the silent ones");
  shown += static_cast<std::size_t>(common::spool::pending_count("bob", kezery_).value_or(0));
  EXPECT_EQ(shown, 1u) << "sender said: " << r.err;
}

// A body that is not UTF-8 cannot be shown by any listener or hook: the
// sender refuses it instead of reporting a delivery that is then dropped, or
// a spooled row that no reader can take.
TEST_F(Frames, SendRefusesABodyThatIsNotUtf8) {
  auto spooled = send("caf\xe9");
  EXPECT_EQ(spooled.status, 1);
  EXPECT_NE(spooled.err.find("UTF-8"), std::string::npos) << spooled.err;
  auto ring = testenv::run_kez({"ring", "bob", "alice"}, options("\xc3("));
  EXPECT_EQ(ring.status, 1);
  EXPECT_NE(ring.err.find("UTF-8"), std::string::npos) << ring.err;
  EXPECT_FALSE(std::filesystem::exists(kezery_ / "bob" / "spool.db"));

  auto p = listen();
  auto direct = send("\xff");
  EXPECT_EQ(direct.status, 1);
  EXPECT_EQ(direct.err.find("DELIVERED"), std::string::npos) << direct.err;
  EXPECT_EQ(send("fine").status, 0);
  EXPECT_EQ(p->next_line(), msg_line("alice", "fine"));
}

}  // namespace
