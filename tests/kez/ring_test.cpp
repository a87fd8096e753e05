/*
 * Runs the ring command through the built binary: it leaves a question for the target, waits for
 * that target's reply in the caller's spool and prints it. The tests play the other side, draining
 * bob's spool, answering in his name and checking what stays behind for alice.
 */
#include "kez/ring.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/msg/spool.hpp"
#include "platform/path_text.hpp"
#include "support/perch_home.hpp"

namespace {

using namespace std::chrono_literals;

class Ring : public testenv::PerchHome {
 protected:
  testenv::RunOptions options(const std::string& input) {
    testenv::RunOptions o;
    // Points the child process at the fixture's home, so that it shares its spools with the direct
    // calls that take kezery_.
    o.env["ZUT_HOME"] = platform::path_utf8(home_path_);
    o.input = input;
    return o;
  }
};

TEST_F(Ring, SendsThenPrintsTheTargetsReply) {
  testenv::RunResult rang;
  // ring blocks until the reply comes, so it needs its own thread. rang belongs to that thread
  // until join() returns.
  std::thread caller([&] { rang = testenv::run_kez({"ring", "bob", "alice"}, options("question")); });
  // bob has no listener: the question waits in bob's spool.
  std::vector<std::string> asked;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(testenv::kHangMs);
  while (asked.empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(50ms);
    // Waits for the database file before draining; a drain that fails counts as nothing yet and is
    // tried again.
    if (std::filesystem::exists(kezery_ / "bob" / "spool.db")) {
      asked = common::spool::drain_all("bob", kezery_).value_or(std::vector<std::string>{});
    }
  }
  ASSERT_EQ(asked, (std::vector<std::string>{"__REPLY_TO__:alice\nquestion"}));
  // Someone else writes first; only bob's answer ends the wait.
  EXPECT_EQ(testenv::run_kez({"send", "alice", "carol"}, options("not the answer")).status, 0);
  EXPECT_EQ(testenv::run_kez({"send", "alice", "bob"}, options("the answer")).status, 0);
  caller.join();
  EXPECT_EQ(rang.status, 0) << rang.err;
  EXPECT_EQ(rang.out, "the answer\n");
  auto left = common::spool::drain_all("alice", kezery_);
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(*left, (std::vector<std::string>{"__REPLY_TO__:carol\nnot the answer"}));
}

// A reply that cannot be printed stays in the caller's spool, and ring says
// it failed.
TEST_F(Ring, AReplyThatCannotBePrintedStaysPending) {
  using Out = testenv::RunOptions::Stdout;
  for (Out out : {Out::Full, Out::NoReader}) {
    SCOPED_TRACE(out == Out::Full ? "/dev/full" : "a closed pipe");
    // The reply is there before ring starts, so the run gets to the printing step without a second
    // thread.
    ASSERT_TRUE(common::spool::spool_message("alice", "bob", "the answer", kezery_).ok());
    auto o = options("question");
    o.stdout_to = out;
    auto rang = testenv::run_kez({"ring", "bob", "alice"}, o);
    EXPECT_EQ(rang.status, 1) << rang.err;
    auto left = common::spool::peek_all("alice", kezery_);
    ASSERT_TRUE(left.ok());
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ(left->front().body, "the answer");
    // peek_all left the reply in place and ring left its question with bob. Both spools are
    // emptied so that the next round again finds exactly one row.
    ASSERT_TRUE(common::spool::drain_all("alice", kezery_).ok());
    ASSERT_TRUE(common::spool::drain_all("bob", kezery_).ok());
  }
}

TEST_F(Ring, NeedsACaller) {
  auto r = testenv::run_kez({"ring", "bob"}, options("x"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("NO_PERCH:"), std::string::npos);
  auto bad = testenv::run_kez({"ask", "bob", "../alice"}, options("x"));
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("INVALID_ID:../alice"), std::string::npos);
}

}  // namespace
