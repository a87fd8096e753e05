#include "live/wrapper/lifecycle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/kezery.hpp"
#include "common/spool.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace w = live::wrapper;
using namespace std::chrono_literals;

w::WrapperState state_for(const std::string& self) {
  w::WrapperState s;
  s.self_id = self;
  s.psyche_id = self + "-psyche";
  s.log_path = common::kezery::zut_home() / "wrapper.log";
  return s;
}

std::vector<std::string> pending_bodies(const std::string& perch) {
  auto rows = common::spool::peek_all(perch, common::kezery::kezery_dir());
  EXPECT_TRUE(rows);
  std::vector<std::string> bodies;
  if (rows) {
    for (const auto& row : *rows) bodies.push_back(row.body);
  }
  return bodies;
}

TEST(LaunchTime, ConvertsThereAndBack) {
  const auto now = std::chrono::steady_clock::now();
  auto back = w::epoch_to_instant(w::instant_to_epoch(now));
  EXPECT_LT(std::chrono::abs(back - now), 3s);
  auto hour_ago = now - 1h;
  EXPECT_LT(std::chrono::abs(w::epoch_to_instant(w::instant_to_epoch(hour_ago)) - hour_ago), 3s);
  EXPECT_LT(std::chrono::abs(w::epoch_to_instant(9999999999ull) - std::chrono::steady_clock::now()),
            2s);
  EXPECT_LT(std::chrono::abs(w::epoch_to_instant(UINT64_MAX) - std::chrono::steady_clock::now()),
            2s);
}

TEST(StaleSignoffDrain, MarksOnlySignoffEnvelopes) {
  const auto kezery = common::kezery::kezery_dir();
  const std::string psyche = "alpha-psyche";
  const std::vector<std::string> bodies = {
      "<EVENT type=\"echo_commune\" from=\"alpha\" timestamp=\"t\" note=\"n\">brief</EVENT>",
      "<EVENT type=\"init_signoff\" timestamp=\"a\">A</EVENT>",
      "<EVENT type=\"msg\" from=\"beta\">hi</EVENT>",
      "<EVENT type=\"init_signoff\" timestamp=\"b\">B</EVENT>",
      "<EVENT type=\"echo_commune\" from=\"alpha\">second</EVENT>",
      "<EVENT type=\"INIT_SIGNOFF\" timestamp=\"c\">C</EVENT>",
      "",
  };
  for (const auto& body : bodies)
    ASSERT_TRUE(common::spool::spool_message(psyche, "alpha", body, kezery));
  auto state = state_for("alpha");
  w::drain_stale_init_signoffs(state);
  EXPECT_EQ(pending_bodies(psyche),
            (std::vector<std::string>{bodies[0], bodies[2], bodies[4], ""}));
  auto log = testenv::read_text(state.log_path);
  EXPECT_NE(log.find("] discarded 3 stale INIT_SIGNOFF(s) from spool for alpha-psyche\n"),
            std::string::npos)
      << log;
}

TEST(StaleSignoffDrain, EmptySpoolLogsNothing) {
  auto state = state_for("beta");
  w::drain_stale_init_signoffs(state);
  EXPECT_TRUE(pending_bodies("beta-psyche").empty());
  EXPECT_FALSE(std::filesystem::exists(state.log_path));
  ASSERT_TRUE(common::spool::spool_message("beta-psyche", "beta",
                                           "<EVENT type=\"msg\" from=\"beta\">x</EVENT>",
                                           common::kezery::kezery_dir()));
  w::drain_stale_init_signoffs(state);
  EXPECT_EQ(pending_bodies("beta-psyche").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(state.log_path));
}

}  // namespace
