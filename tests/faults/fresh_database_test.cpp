// Connections meeting at a database that does not exist yet, as the first
// messages to a new perch or the first starts in a new home do: every open
// must succeed. Switching a new file to write-ahead logging takes an exclusive
// lock that SQLite does not wait for on its own, so without care one of the
// racing opens fails at once and its message is lost.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/msg/sqlite.hpp"
#include "support/perch_home.hpp"

namespace {

class FreshDatabase : public testenv::PerchHome {};

TEST_F(FreshDatabase, RacingOpensOfANewFileAllSucceed) {
  constexpr int kRounds = 150;
  constexpr int kOpeners = 6;
  std::atomic<int> failures{0};
  std::string first_error;
  for (int round = 0; round < kRounds; ++round) {
    const auto file = tmp_.path() / ("db-" + std::to_string(round));
    std::vector<std::thread> openers;
    for (int t = 0; t < kOpeners; ++t) {
      openers.emplace_back([&] {
        auto conn = common::sqlite::Connection::open(file);
        if (!conn && failures++ == 0) first_error = conn.error().message;
      });
    }
    for (auto& t : openers) t.join();
  }
  EXPECT_EQ(failures, 0) << "first failure: " << first_error;
}

}  // namespace
