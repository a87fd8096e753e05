// Exactly once under load: many `kez send` processes at once into one perch
// whose listener keeps ending and starting again, first in one-shot cycles,
// then in stream mode stopped by a signal part-way. Every message must end up
// exactly once: in an event line or still pending in the spool.
//
// The load is 16 senders of 50 messages each, so that the test stays within a
// few seconds beside the rest of the suite; KEZ_FAULT_SENDERS and
// KEZ_FAULT_EACH raise it (16 and 200 make the full load).

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/msg/spool.hpp"
#include "common/msg/sqlite.hpp"
#include "support/fault_load.hpp"
#include "support/kez_home.hpp"
#include "support/message_tally.hpp"

namespace {

// The number of a kill outright: the harness ends a program at once for it.
#ifdef SIGKILL
constexpr int kKill = SIGKILL;
#else
constexpr int kKill = 9;
#endif

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testenv::count_from_env;

// "<prefix><n>", built without the operator+ that g++ 12 misjudges.
std::string numbered(std::string prefix, int n) {
  prefix += std::to_string(n);
  return prefix;
}

std::string body_of(int sender, int i) { return numbered(numbered("m", sender) + "-", i); }

class ExactlyOnce : public testenv::KezHome {
 protected:
  const int senders_ = count_from_env("KEZ_FAULT_SENDERS", 16);
  const int each_ = count_from_env("KEZ_FAULT_EACH", 50);


  std::set<std::string> all_bodies() const {
    std::set<std::string> out;
    for (int s = 0; s < senders_; ++s) {
      for (int i = 0; i < each_; ++i) out.insert(body_of(s, i));
    }
    return out;
  }

  // Bodies of rows that a consumer has taken (marked delivered).
  std::set<std::string> delivered_rows() {
    std::set<std::string> out;
    auto conn = common::sqlite::Connection::open(kezery_ / "bob" / "spool.db");
    if (!conn) return out;
    auto stmt = conn->prepare("SELECT body FROM messages WHERE delivered = 1");
    if (!stmt) return out;
    while (true) {
      auto row = stmt->step();
      if (!row || !*row) break;
      out.insert(stmt->column_text(0));
    }
    return out;
  }

  struct Load {
    testenv::MessageTally tally;
    int once_cycles = 0;
    int stream_runs = 0;
    int signalled = 0;  // stream listeners sent the signal
    int killed = 0;     // of those, how many it ended outright
    int send_failures = 0;
    std::string first_failure{};  // how the first failed send ended
  };

  // Runs the senders against listeners that `stop_signal` ends part-way, and
  // counts every message where it ended up.
  Load run_load(int stop_signal) {
    Load load{testenv::MessageTally(all_bodies())};
    EXPECT_EQ(testenv::run_kez({"setup", "bob"}, options()).status, 0);

    const int total = senders_ * each_;
    std::atomic<int> sent{0};
    std::atomic<int> failures{0};
    std::mutex failure_mutex;
    std::string first_failure;
    std::atomic<int> running{senders_};
    std::vector<std::thread> threads;
    for (int s = 0; s < senders_; ++s) {
      threads.emplace_back([&, s] {
        for (int i = 0; i < each_; ++i) {
          auto r = testenv::run_kez({"send", "bob", numbered("s", s)}, options(body_of(s, i)));
          if (r.status != 0 && failures++ == 0) {
            std::lock_guard lock(failure_mutex);
            first_failure = numbered("status ", r.status) + ": " + r.err;
          }
          ++sent;
        }
        --running;
      });
    }

    // One-shot cycles, as a Bash caller runs them, for the first quarter
    // (at least a few of them).
    while ((sent < total / 4 || load.once_cycles < 10) && running > 0) {
      auto r = testenv::run_kez({"poll", "bob", "--once", "--timeout", "50", "--pulse-interval", "1"},
                                options());
      EXPECT_EQ(r.status, 0) << r.err;
      load.tally.add_poll_output(r.out);
      ++load.once_cycles;
    }
    // Then stream listeners with short deadlines, each stopped by the signal
    // part-way (or ending by itself after a second without a message). The
    // last one starts after the senders are done.
    // The signal may come at any moment, even before the program reached
    // main (on a busy machine a start can take longer than the slice): held
    // back until the poll takes it in, it must still end the poll in order.
    auto stream_options = options();
    stream_options.hold_stop_signals = true;
    for (bool last = false; !last;) {
      last = running == 0;
      auto p = testenv::start_kez({"poll", "bob", "--timeout", "20", "--pulse-interval", "1"},
                                  stream_options);
      // Every other listener is stopped as soon as it has printed a line,
      // which is most often in the middle of printing what its first drain
      // of the spool took; the others after a while.
      const bool at_first_line = load.stream_runs % 2 == 1;
      const auto slice = std::chrono::milliseconds(120 + (load.stream_runs * 53) % 300);
      for (auto until = Clock::now() + slice; Clock::now() < until;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (auto line = p->next_line(static_cast<int>(std::max<long long>(left.count(), 1)))) {
          load.tally.add_event_line(*line);
          if (at_first_line) break;
        }
      }
      p->signal(stop_signal);
      ++load.signalled;
      auto end = p->finish();
      load.tally.add_poll_output(end.out);
      if (end.status == 128 + kKill) ++load.killed;
      if (stop_signal == SIGTERM) {
        EXPECT_EQ(end.status, 0) << end.err;
      }
      ++load.stream_runs;
    }
    for (auto& t : threads) t.join();
    load.send_failures = failures;
    load.first_failure = first_failure;

    auto left = common::spool::peek_all("bob", kezery_);
    EXPECT_TRUE(left.ok());
    if (left.ok()) {
      for (const auto& row : *left) load.tally.add_body(row.body);
    }
    return load;
  }

  void report(const Load& load, std::size_t lost, std::size_t lost_after_taking_row,
              std::size_t doubled) {
    std::cout << "[load] " << senders_ << " senders x " << each_ << " messages, "
              << load.once_cycles << " one-shot cycles, " << load.stream_runs
              << " stream listeners (" << load.signalled << " signalled, " << load.killed
              << " killed): lost " << lost
              << " (" << lost_after_taking_row << " of them taken from the spool), doubled "
              << doubled << ", cut lines " << load.tally.cut_lines << "\n";
    RecordProperty("lost", static_cast<int>(lost));
    RecordProperty("lost_taken_from_spool", static_cast<int>(lost_after_taking_row));
    RecordProperty("doubled", static_cast<int>(doubled));
    RecordProperty("cut_lines", static_cast<int>(load.tally.cut_lines));
    RecordProperty("killed", load.killed);
  }
};

TEST_F(ExactlyOnce, SigtermPartWayLosesAndDoublesNothing) {
  auto load = run_load(SIGTERM);
  EXPECT_EQ(load.send_failures, 0) << load.first_failure;
  auto lost = load.tally.lost();
  auto doubled = load.tally.doubled();
  report(load, lost.size(), 0, doubled.size());
  EXPECT_TRUE(lost.empty()) << lost.size() << " lost: " << testenv::sample(lost);
  EXPECT_TRUE(doubled.empty()) << doubled.size() << " doubled: " << testenv::sample(doubled);
  EXPECT_TRUE(load.tally.unexpected().empty());
  EXPECT_EQ(load.tally.cut_lines, 0u);
}

// A listener killed outright cannot print what it had already taken: rows
// marked delivered by its last drain, or the one frame it had read. Those
// losses are counted and shown; a message doubled, or more frames lost than
// listeners were killed, is a fault.
TEST_F(ExactlyOnce, SigkillPartWayLosesOnlyWhatTheKilledListenerHadTaken) {
  auto load = run_load(kKill);
  EXPECT_EQ(load.send_failures, 0) << load.first_failure;
  auto lost = load.tally.lost();
  auto doubled = load.tally.doubled();
  auto taken_rows = delivered_rows();
  std::size_t from_rows = 0;
  for (const auto& body : lost) from_rows += taken_rows.contains(body) ? 1u : 0u;
  report(load, lost.size(), from_rows, doubled.size());
  EXPECT_TRUE(doubled.empty()) << doubled.size() << " doubled: " << testenv::sample(doubled);
  EXPECT_TRUE(load.tally.unexpected().empty());
  EXPECT_LE(lost.size() - from_rows, static_cast<std::size_t>(load.killed))
      << "lost without a row taken: " << testenv::sample(lost);
}

}  // namespace
