// Direct delivery and its spool fallback, the perch listener that receives
// it, and the `send` command through the built binary.

#include "kez/send.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "common/msg/delivery.hpp"
#include "common/msg/frame.hpp"
#include "common/msg/listener.hpp"
#include "common/msg/registry.hpp"
#include "common/msg/spool.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"
#include "support/perch_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = common::spool;
namespace registry = common::registry;
using common::listener::PerchListener;
using namespace std::chrono_literals;
using testenv::perch_record;

constexpr std::chrono::milliseconds kHang{testenv::kHangMs};

class Delivery : public testenv::PerchHome {
 protected:
  std::vector<spool::SpoolRow> rows(const std::string& id) {
    auto r = spool::peek_all(id, kezery_);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : std::vector<spool::SpoolRow>{};
  }
  // A listener whose waits for a sender end, unless a test says otherwise,
  // only when a hang is the only explanation left.
  PerchListener bind(const std::string& id, std::chrono::milliseconds timeout = kHang) {
    auto l = PerchListener::bind(id, timeout);
    EXPECT_TRUE(l.ok()) << (l.ok() ? "" : l.error());
    return std::move(l).value();
  }
  static auto soon(std::chrono::milliseconds ms = kHang) {
    return std::chrono::steady_clock::now() + ms;
  }
  // Waits for one frame on `l` in a thread while `send` runs here.
  template <class Send>
  std::optional<std::string> receive_while(PerchListener& l, Send send) {
    std::optional<std::string> got;
    std::thread t([&] { got = l.accept_blocking_until(soon()); });
    send();
    t.join();
    return got;
  }
};

// What a sender makes of the socket at a registry row's address. A holder
// that hides its user (on Windows an elevated listener of this user, seen
// from a sender that is not elevated) gets no frame, yet keeps its row.
TEST(ListenerCheck, OnlyAStaleRowIsRemovedAndOnlyAKnownListenerServed) {
  using common::delivery::ListenerCheck;
  using Socket = platform::socket::ListeningSocket;
  struct Case {
    const char* name;
    std::optional<Socket> listening;
    bool held_by_row_pid;
    bool known_ours;
    ListenerCheck expected;
  };
  const Case cases[] = {
      {"nothing listens there", std::nullopt, false, false, ListenerCheck::NotOurs},
      {"another process listens there", Socket{1, 7, true}, false, false, ListenerCheck::NotOurs},
      {"another process hides its user", Socket{0, 7, false}, false, false, ListenerCheck::NotOurs},
      {"the row's process, seen to be ours", Socket{1, 7, true}, true, true, ListenerCheck::Ours},
      {"the row's process, another user's or another program", Socket{2, 7, true}, true, false,
       ListenerCheck::NotOurs},
      {"the row's process hides its user", Socket{0, 7, false}, true, false,
       ListenerCheck::CannotTell},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::delivery::judge_listener(c.listening, c.held_by_row_pid, c.known_ours),
              c.expected)
        << c.name;
  }
}

TEST_F(Delivery, NoListenerSpoolsWithTheSenderAndTouchesTheMarker) {
  EXPECT_EQ(common::delivery::deliver("bob", "", "one"), common::delivery::Outcome::Spooled);
  EXPECT_EQ(common::delivery::deliver("bob", "alice", "two"), common::delivery::Outcome::Spooled);
  auto r = rows("bob");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].from_id, "");
  EXPECT_EQ(r[0].body, "one");
  EXPECT_EQ(r[1].from_id, "alice");
  EXPECT_TRUE(fs::exists(kezery_ / "bob" / ".has-messages"));
}

TEST_F(Delivery, RegistryRowsThatLeadNowhere) {
  struct Case {
    std::string address;
    std::uint32_t pid;
    bool row_stays;
  };
  // An unusable address and a live pid keep the row; a dead pid loses it.
  const std::vector<Case> cases = {
      {"not an address", platform::current_pid(), true},
      {"10.1.2.3:4000", platform::current_pid(), true},  // never leaves this machine
      {"127.0.0.1:1", platform::current_pid(), true},
      {"127.0.0.1:1", 4'000'000'000u, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(registry::register_address("bob", c.address, c.pid, kezery_).ok());
    EXPECT_EQ(common::delivery::deliver("bob", "alice", "x"), common::delivery::Outcome::Spooled)
        << c.address;
    EXPECT_EQ(registry::lookup_address("bob", kezery_).has_value(), c.row_stays) << c.address;
  }
  EXPECT_EQ(rows("bob").size(), cases.size());
}

TEST_F(Delivery, AListenerTakesTheFrameAndNothingIsSpooled) {
  auto l = bind("bob");
  EXPECT_EQ(registry::lookup_pid("bob", kezery_), platform::current_pid());
  common::delivery::Outcome outcome{};
  auto got =
      receive_while(l, [&] { outcome = common::delivery::deliver("bob", "alice", "hello"); });
  EXPECT_EQ(outcome, common::delivery::Outcome::Delivered);
  EXPECT_EQ(got, "__REPLY_TO__:alice\nhello\n");
  got = receive_while(l, [&] { common::delivery::deliver_body_anonymous("bob", "plain"); });
  EXPECT_EQ(got, "plain\n");
  EXPECT_FALSE(fs::exists(kezery_ / "bob" / "spool.db"));
  EXPECT_FALSE(fs::exists(kezery_ / "bob" / ".has-messages"));
}

TEST_F(Delivery, DeferredSendsNeverWakeTheListener) {
  auto l = bind("bob", 100ms);
  EXPECT_EQ(common::delivery::deliver("bob", "alice", "later", true),
            common::delivery::Outcome::Spooled);
  EXPECT_EQ(l.accept_blocking_until(soon(100ms)), std::nullopt);
  EXPECT_EQ(spool::pending_count_non_deferred("bob", kezery_).value(), 0);
  EXPECT_EQ(spool::pending_count("bob", kezery_).value(), 1);
}

// Each wait ends at the first of the listener's own bound and the deadline;
// the other one is far past the hang guard, so a wait that took it fails.
TEST_F(Delivery, AcceptWaitsAreBounded) {
  {
    auto l = bind("bob", 150ms);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(l.accept_blocking_until(t0 + 3 * kHang), std::nullopt);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, kHang);
  }
  auto l = bind("bob", 3 * kHang);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(l.accept_blocking_until(t0 - 50ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kHang);
}

TEST_F(Delivery, ASenderThatStallsDoesNotHoldTheListener) {
  auto l = bind("bob");
  auto endpoint = l.endpoint();
  auto stalled = platform::socket::connect_within(endpoint, kHang);
  ASSERT_TRUE(stalled.ok());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(l.accept_blocking_until(soon(100ms)), std::nullopt);
  // The stalled sender keeps its connection open for as long as the test
  // runs: only the listener's own read bound can have ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kHang);
  // The listener still takes the next sender.
  auto got = receive_while(l, [&] { common::delivery::deliver_body("bob", "alice", "after"); });
  EXPECT_EQ(got, "__REPLY_TO__:alice\nafter\n");
}

TEST_F(Delivery, ReleaseUnregistersMarksBusyAndKeepsTheOtherKeys) {
  perch("bob", perch_record("bob", "listener", "1234", R"(,"cwd":"/w","extra":{"k":[1]})"), true);
  { auto l = bind("bob"); }
  EXPECT_EQ(registry::lookup_address("bob", kezery_), std::nullopt);
  EXPECT_EQ(testenv::read_text(kezery_ / "bob" / "info.json"),
            perch_record("bob", "listener", R"("BUSY")", R"(,"cwd":"/w","extra":{"k":[1]})"));
  // Without a record nothing is created.
  { auto l = bind("carol"); }
  EXPECT_FALSE(fs::exists(kezery_ / "carol" / "info.json"));
}

// Two listeners of one perch: the newer one's row replaced the older's. The
// older one ending leaves the newer one's row and the pid in the record; the
// newer one ending removes its row and marks the record.
TEST_F(Delivery, AListenerRemovesOnlyItsOwnRow) {
  perch("bob", perch_record("bob", "listener", "1234"), true);
  auto older = std::make_unique<PerchListener>(bind("bob"));
  auto newer = std::make_unique<PerchListener>(bind("bob"));
  const std::string newer_address = platform::socket::to_string(newer->endpoint());
  older.reset();
  EXPECT_EQ(registry::lookup_address("bob", kezery_), newer_address);
  EXPECT_EQ(testenv::read_text(kezery_ / "bob" / "info.json"),
            perch_record("bob", "listener", "1234"));
  auto got = receive_while(*newer, [&] {
    EXPECT_EQ(common::delivery::deliver("bob", "alice", "still here"),
              common::delivery::Outcome::Delivered);
  });
  EXPECT_EQ(got, "__REPLY_TO__:alice\nstill here\n");
  newer.reset();
  EXPECT_EQ(registry::lookup_address("bob", kezery_), std::nullopt);
  EXPECT_EQ(testenv::read_text(kezery_ / "bob" / "info.json"),
            perch_record("bob", "listener", R"("BUSY")"));
}

TEST_F(Delivery, KeepOnDropLeavesRowAndRecord) {
  perch("bob", perch_record("bob", "listener", "1234"), true);
  {
    auto l = bind("bob");
    l.set_keep_on_drop(true);
  }
  EXPECT_TRUE(registry::lookup_address("bob", kezery_).has_value());
  EXPECT_EQ(testenv::read_text(kezery_ / "bob" / "info.json"),
            perch_record("bob", "listener", "1234"));
}

// Many senders at once, into a listener that stops part-way: every message
// arrives exactly once, as a frame or in the spool.
TEST_F(Delivery, ConcurrentSendersAndAListenerThatStopsLoseNothing) {
  constexpr int kSenders = 16;
  constexpr int kEach = 10;
  auto l = std::make_unique<PerchListener>(bind("bob", 50ms));
  std::vector<std::string> received;
  std::atomic<bool> stop{false};
  std::thread receiver([&] {
    while (!stop) {
      if (auto got = l->accept_blocking_until(soon(50ms))) received.push_back(*got);
      if (received.size() >= kSenders * kEach / 3) break;
    }
    l.reset();  // release: row removed, waiting frames spooled
  });
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([this, s] {
      for (int i = 0; i < kEach; ++i) {
        testenv::RunOptions options;
        options.env["ZUT_HOME"] = platform::path_utf8(home_path_);
        options.input = "m" + std::to_string(s) + "-" + std::to_string(i);
        auto r = testenv::run_kez({"send", "bob", "s" + std::to_string(s)}, options);
        EXPECT_EQ(r.status, 0) << r.err;
      }
    });
  }
  for (auto& t : senders) t.join();
  stop = true;
  receiver.join();

  std::map<std::string, int> seen;
  for (const auto& payload : received) {
    auto m = common::frame::parse_frame_payload(payload);
    ++seen[m.from + ":" + m.body];
  }
  for (const auto& row : rows("bob")) ++seen[row.from_id + ":" + row.body];
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kSenders * kEach));
  for (const auto& [key, count] : seen) EXPECT_EQ(count, 1) << key;
}

TEST_F(Delivery, SendCommandReadsTheBodyFromStandardInput) {
  testenv::RunOptions options;
  options.env["ZUT_HOME"] = platform::path_utf8(home_path_);
  options.input = "hi bob\nsecond line\n";  // one final line break is not part of it
  auto r = testenv::run_kez({"send", "bob", "alice"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("SPOOLED:bob"), std::string::npos);
  auto spooled = rows("bob");
  ASSERT_EQ(spooled.size(), 1u);
  EXPECT_EQ(spooled[0].from_id, "alice");
  EXPECT_EQ(spooled[0].body, "hi bob\nsecond line");

  // A sender hands frames only to a listener of this tool.
  auto poll = testenv::start_kez({"poll", "bob", "--timeout", "100"}, options);
  ASSERT_TRUE(poll->wait_for_err("READY:bob"));
  EXPECT_EQ(poll->next_line(), "<EVENT type=\"msg\" from=\"alice\">hi bob<br>second line</EVENT>");
  auto alias = testenv::run_kez({"deliver", "bob", "--reply-to", "carol"}, options);
  EXPECT_EQ(alias.status, 0) << alias.err;
  EXPECT_NE(alias.err.find("DELIVERED:bob"), std::string::npos);
  EXPECT_EQ(poll->next_line(), "<EVENT type=\"msg\" from=\"carol\">hi bob<br>second line</EVENT>");
  poll->signal(SIGTERM);
  EXPECT_EQ(poll->finish().status, 0);
}

// Standard input is read only as far as the longest body a message carries;
// a longer one (or one that never ends) is refused, and nothing is spooled.
TEST_F(Delivery, SendCommandRefusesABodyPastTheLongest) {
  testenv::RunOptions options;
  options.env["ZUT_HOME"] = platform::path_utf8(home_path_);
  const std::size_t longest = common::frame::kMaxBodyLength;
  options.input = std::string(longest + 1, 'x');
  auto over = testenv::run_kez({"send", "bob", "alice"}, options);
  EXPECT_EQ(over.status, 1);
  EXPECT_NE(
      over.err.find("error: the message body is longer than " + std::to_string(longest) + " bytes"),
      std::string::npos)
      << over.err;
  EXPECT_FALSE(fs::exists(kezery_ / "bob" / "spool.db"));

  options.input = std::string(longest, 'y') + "\n";
  auto at_most = testenv::run_kez({"send", "bob", "alice"}, options);
  EXPECT_EQ(at_most.status, 0) << at_most.err;
  auto spooled = rows("bob");
  ASSERT_EQ(spooled.size(), 1u);
  EXPECT_EQ(spooled[0].body.size(), longest);
}

// POSIX only: a shell in a mount namespace of its own, with a small file
// system mounted there.
#ifndef _WIN32
// Runs the shell script in a mount namespace of its own, with "$1" a small
// file system mounted there (gone with the namespace), "$2" the kez binary
// and "$3" a folder outside it. Status 77 when no such mount can be made.
testenv::RunResult run_with_private_mounts(const fs::path& tmp, const std::string& script) {
  const fs::path disk = tmp / "small-disk";
  const fs::path outside = tmp / "outside";
  fs::create_directories(disk);
  fs::create_directories(outside);
  return testenv::run(
      testenv::program_on_path("unshare"),
      {"-m", "sh", "-c", "mount -t tmpfs -o size=256k tmpfs \"$1\" || exit 77\n" + script, "sh",
       platform::path_utf8(disk), platform::path_utf8(testenv::kez_binary()),
       platform::path_utf8(outside)});
}

bool no_small_disk(const testenv::RunResult& r) {
  return r.status == 77 || (r.status == 1 && r.err.find("unshare") != std::string::npos);
}

// On a full disk the sender names the cause, in the system's words as the
// other writers give it.
TEST_F(Delivery, SendCommandNamesAFullDisk) {
  auto r = run_with_private_mounts(tmp_.path(),
                                   "export ZUT_HOME=\"$1/home\"\n"
                                   "\"$2\" setup bob >/dev/null 2>&1 || exit 78\n"
                                   "dd if=/dev/zero of=\"$1/fill\" bs=4k >/dev/null 2>&1\n"
                                   "echo hello | \"$2\" send bob alice\n");
  if (no_small_disk(r)) GTEST_SKIP() << "no private mount of a small file system here: " << r.err;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("error: the message for bob could not be delivered or spooled: No space "
                       "left on device"),
            std::string::npos)
      << r.err;
}

// A listener that can neither print a frame (its output fails) nor store it
// (its perch folder has become read-only) does not tell the sender it took
// it: the sender then reports the message lost instead of "DELIVERED".
TEST_F(Delivery, AFrameTheListenerCouldNotKeepIsNotReportedDelivered) {
  auto r = run_with_private_mounts(
      tmp_.path(),
      "export ZUT_HOME=\"$3/home\"\n"
      "\"$2\" setup bob >/dev/null 2>&1 || exit 78\n"
      "\"$2\" poll bob --timeout 100 >/dev/full 2>\"$3/poll.err\" & poll=$!\n"
      "i=0; until grep -q READY \"$3/poll.err\"; do i=$((i+1)); [ $i -lt 600 ] || exit 79; "
      "sleep 0.1; done\n"
      "perch=\"$ZUT_HOME/kezery/bob\"\n"
      "mount --bind \"$perch\" \"$perch\" && mount -o remount,bind,ro \"$perch\" || exit 77\n"
      "echo hello | \"$2\" send bob alice; status=$?\n"
      "kill $poll; wait $poll\n"
      "exit $status\n");
  if (no_small_disk(r)) GTEST_SKIP() << "no private mounts here: " << r.err;
  EXPECT_EQ(r.err.find("DELIVERED"), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("could not be delivered or spooled: "), std::string::npos) << r.err;
}
#endif

// A registry row whose listener is gone while some other process now listens
// at its address: the sender hands that process nothing, drops the row and
// spools. The row names a dead process, one that is not this tool (this
// test, which holds the socket), or a poll of another perch that does not
// hold it.
TEST_F(Delivery, AStaleRowLeadsToNoOtherListener) {
  namespace sock = platform::socket;
  testenv::RunOptions options;
  options.env["ZUT_HOME"] = platform::path_utf8(home_path_);
  auto carol = testenv::start_kez({"poll", "carol", "--setup", "--timeout", "100"}, options);
  ASSERT_TRUE(carol->wait_for_err("READY:carol"));
  const std::uint32_t carol_pid = static_cast<std::uint32_t>(carol->pid());
  struct Case {
    std::string name;
    std::uint32_t pid;
  };
  const Case cases[] = {{"dead process", 4294967295u},
                        {"another program", platform::current_pid()},
                        {"another perch's poll", carol_pid}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stranger = sock::listen_loopback();
    ASSERT_TRUE(stranger.ok());
    const std::string address = sock::to_string(*sock::local_endpoint(*stranger));
    ASSERT_TRUE(registry::register_address("bob", address, c.pid, kezery_).ok());
    std::string received;
    std::thread reader([&] {
      auto conn = sock::accept_within(*stranger, std::chrono::milliseconds(testenv::kHangMs));
      if (!conn) return;
      // Whatever arrives until the sender closes or resets.
      for (;;) {
        auto byte = sock::read_exact(*conn, 1, soon());
        if (!byte) break;
        received += *byte;
      }
    });
    options.input = "for bob only";
    auto sent = testenv::run_kez({"send", "bob", "alice"}, options);
    reader.join();
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_NE(sent.err.find("SPOOLED:bob"), std::string::npos) << sent.err;
    EXPECT_EQ(received, "");
    EXPECT_FALSE(registry::lookup_address("bob", kezery_).has_value());
  }
  auto spooled = rows("bob");
  EXPECT_EQ(spooled.size(), 3u);
  carol->signal(SIGTERM);
  EXPECT_EQ(carol->finish().status, 0);
}

// POSIX only: Windows has no way to stop a process and let it go on.
#ifndef _WIN32
// A listener that is stopped (as by Ctrl-Z) still has its connections
// accepted by the system, but reads nothing: a large frame cannot be written
// whole. The sender gives up at its deadline and spools the message.
TEST_F(Delivery, AStoppedListenerDoesNotHoldTheSender) {
  testenv::RunOptions options;
  options.env["ZUT_HOME"] = platform::path_utf8(home_path_);
  auto poll = testenv::start_kez({"poll", "bob", "--setup", "--timeout", "100"}, options);
  ASSERT_TRUE(poll->wait_for_err("READY:bob"));
  poll->signal(SIGSTOP);
  options.input = std::string(common::frame::kMaxBodyLength - 64, 'z');
  options.timeout_ms = 30000;  // the sender would otherwise wait for good
  auto sent = testenv::run_kez({"send", "bob", "alice"}, options);
  poll->signal(SIGCONT);
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_NE(sent.err.find("SPOOLED:bob"), std::string::npos) << sent.err;
  poll->signal(SIGTERM);
  auto end = poll->finish();
  EXPECT_EQ(end.status, 0) << end.err;
}
#endif

TEST_F(Delivery, SendCommandRefusesBadIdsAndEmptyBodies) {
  testenv::RunOptions options;
  options.env["ZUT_HOME"] = platform::path_utf8(home_path_);
  options.input = "x";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"send", "../bob"},
                                               {"send", "bob", "a/b"},
                                               {"send", "bob", "--reply-to", "x y"},
                                               {"reply", std::string(65, 'x')}}) {
    auto r = testenv::run_kez(args, options);
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_NE(r.err.find("INVALID_ID:"), std::string::npos) << r.err;
  }
  options.input = "";
  auto empty = testenv::run_kez({"send", "bob"}, options);
  EXPECT_EQ(empty.status, 1);
  EXPECT_FALSE(fs::exists(kezery_ / ".." / "bob"));
  EXPECT_FALSE(fs::exists(kezery_ / "bob" / "spool.db"));
}

}  // namespace
