// The session's hooks and its stream listener draining one spool at the same
// time, while messages keep arriving: each message is shown once, by one of
// them, or still waits in the spool. And hooks alone: whatever message
// arrived while they ran is shown by a later hook.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "common/base/json.hpp"
#include "common/msg/spool.hpp"
#include "support/kez_home.hpp"
#include "support/message_tally.hpp"

namespace {

using namespace std::chrono_literals;

class SharedDrain : public testenv::KezHome {};

// "w<writer>n<i>", built without the operator+ that g++ 12 misjudges.
std::string body_of(int writer, int i) {
  std::string body = "w";
  body += std::to_string(writer);
  body += 'n';
  body += std::to_string(i);
  return body;
}

const std::string kPromptInput = R"({"hook_event_name":"UserPromptSubmit","session_id":"s","prompt":"hi"})";
const std::string kToolInput = R"({"hook_event_name":"PreToolUse","session_id":"s","tool_name":"Bash"})";

TEST_F(SharedDrain, HooksAndPollShowEachMessageOnce) {
  // The hooks run as children of this test, which stands for the session.
  const std::string owner = ",\"parent_pid\":" + testenv::live_pid();
  perch_as("alpha", "live", R"("BUSY")", true, owner);

  constexpr int kWriters = 4;
  constexpr int kEach = 100;
  std::set<std::string> bodies;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kEach; ++i) bodies.insert(body_of(w, i));
  }
  testenv::MessageTally tally(bodies);

  auto poll = testenv::start_kez({"poll", "alpha", "--timeout", "20"}, options());
  ASSERT_TRUE(poll->wait_for_err("READY:alpha"));

  std::atomic<int> writing{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        // Deferred rows wake nobody; both consumers take them all the same.
        const std::string body = body_of(w, i);
        auto s = i % 2 ? common::spool::spool_message_deferred("alpha", "bob", body, kezery_)
                       : common::spool::spool_message("alpha", "bob", body, kezery_);
        EXPECT_TRUE(s.ok()) << s.error().message;
        if (i % 10 == 0) std::this_thread::sleep_for(5ms);
      }
      --writing;
    });
  }

  std::mutex shown_mutex;
  std::vector<std::string> prompt_blocks;
  std::vector<std::string> tool_blocks;
  std::atomic<bool> hooks_on{true};
  std::vector<std::thread> hooks;
  for (int h = 0; h < 3; ++h) {
    hooks.emplace_back([&, h] {
      while (hooks_on) {
        bool tool = h == 0;
        auto r = testenv::run_kez({tool ? "hook-check" : "hook-prompt"},
                                  options(tool ? kToolInput : kPromptInput));
        EXPECT_EQ(r.status, 0);
        if (r.out.empty()) continue;
        std::lock_guard lock(shown_mutex);
        (tool ? tool_blocks : prompt_blocks).push_back(r.out);
      }
    });
  }

  std::vector<std::string> lines;
  auto give_up = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < give_up) {
    if (auto line = poll->next_line(50)) lines.push_back(*line);
    if (writing == 0 && common::spool::pending_count("alpha", kezery_).value_or(-1) == 0) break;
  }
  hooks_on = false;
  for (auto& t : writers) t.join();
  for (auto& t : hooks) t.join();
  poll->signal(SIGTERM);
  auto end = poll->finish();
  EXPECT_EQ(end.status, 0) << end.err;

  for (const auto& line : lines) tally.add_event_line(line);
  tally.add_poll_output(end.out);
  for (const auto& block : prompt_blocks) tally.add_hook_block(block);
  for (const auto& out : tool_blocks) {
    auto answer = common::json::parse(out);
    ASSERT_TRUE(answer.ok()) << out;
    tally.add_hook_block((*answer)["hookSpecificOutput"]["additionalContext"].get<std::string>());
  }
  auto left = common::spool::peek_all("alpha", kezery_);
  ASSERT_TRUE(left.ok());
  for (const auto& row : *left) tally.add_body(row.body);

  std::cout << "[shared drain] poll printed " << lines.size() + (end.out.empty() ? 0 : 1)
            << "+ lines, hooks showed " << prompt_blocks.size() + tool_blocks.size()
            << " blocks, " << left->size() << " left pending\n";
  auto lost = tally.lost();
  auto doubled = tally.doubled();
  EXPECT_TRUE(lost.empty()) << lost.size() << " lost: " << testenv::sample(lost);
  EXPECT_TRUE(doubled.empty()) << doubled.size() << " doubled: " << testenv::sample(doubled);
  EXPECT_TRUE(tally.unexpected().empty()) << testenv::sample(tally.unexpected());
}

// Hooks alone drain the spool while messages arrive; a hook takes only what
// fits in one block (every seventh message is long), so some of them leave
// rows behind. Once the writers are done, hooks run until one shows
// nothing: by then every message has been shown, once.
TEST_F(SharedDrain, HooksAloneShowEveryMessageThatArrivedWhileTheyRan) {
  const std::string owner = ",\"parent_pid\":" + testenv::live_pid();
  perch_as("alpha", "live", R"("BUSY")", true, owner);
  constexpr int kWriters = 4;
  constexpr int kEach = 60;
  auto body = [](int w, int i) { return body_of(w, i) + (i % 7 ? "" : std::string(3000, 'x')); };
  std::set<std::string> bodies;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kEach; ++i) bodies.insert(body(w, i));
  }
  testenv::MessageTally tally(bodies);

  std::atomic<int> writing{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        auto s = common::spool::spool_message("alpha", "bob", body(w, i), kezery_);
        EXPECT_TRUE(s.ok()) << s.error().message;
      }
      --writing;
    });
  }
  std::mutex shown_mutex;
  std::vector<std::string> blocks;
  auto hook = [&] {
    auto r = testenv::run_kez({"hook-prompt"}, options(kPromptInput));
    EXPECT_EQ(r.status, 0);
    if (!r.out.empty()) {
      std::lock_guard lock(shown_mutex);
      blocks.push_back(r.out);
    }
    return !r.out.empty();
  };
  for (int h = 0; h < 3; ++h) {
    threads.emplace_back([&] {
      while (writing > 0) hook();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kWriters * kEach && hook(); ++i) {
  }

  for (const auto& block : blocks) tally.add_hook_block(block);
  EXPECT_EQ(common::spool::pending_count("alpha", kezery_).value_or(-1), 0);
  auto lost = tally.lost();
  auto doubled = tally.doubled();
  EXPECT_TRUE(lost.empty()) << lost.size() << " lost: " << testenv::sample(lost);
  EXPECT_TRUE(doubled.empty()) << doubled.size() << " doubled: " << testenv::sample(doubled);
  EXPECT_TRUE(tally.unexpected().empty()) << testenv::sample(tally.unexpected());
}

}  // namespace
