// The wrapper's echo communes: when the cadence fires, with what arguments,
// and that a firing takes its sentinel away.

#include "live/wrapper/echo_fire.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/home/kezery.hpp"
#include "live/echo/echo_commune.hpp"
#include "platform/path_text.hpp"
#include "support/live_home.hpp"
#include "support/test_env.hpp"
#include "support/wrapper_loop.hpp"

namespace {

namespace fs = std::filesystem;
namespace w = live::wrapper;
using testenv::kSelfSession;
using testenv::read_text;
using testenv::WrapperLoop;

// A sentinel is due once its age reaches the window: 900 of 900 fires, while 899 waits the 1
// second left. Without a sentinel nothing fires, whatever the age.
TEST(Cadence, DecisionByAgeAndWindow) {
  using K = w::EchoFireDecision::Kind;
  using std::chrono::seconds;
  struct Case {
    bool present;
    // Empty when no age is known; with a sentinel present that counts as due, not as fresh.
    std::optional<seconds> age;
    seconds window;
    K kind;
    // Time left until the sentinel is due, zero unless it is still fresh.
    seconds remaining;
  };
  const std::vector<Case> cases = {
      {false, std::nullopt, seconds(900), K::SkipNoSentinel, seconds(0)},
      {false, seconds(5000), seconds(900), K::SkipNoSentinel, seconds(0)},
      {true, std::nullopt, seconds(900), K::Fire, seconds(0)},
      {true, seconds(900), seconds(900), K::Fire, seconds(0)},
      {true, seconds::max(), seconds(900), K::Fire, seconds(0)},
      {true, seconds(0), seconds(0), K::Fire, seconds(0)},
      {true, seconds(899), seconds(900), K::SkipSentinelFresh, seconds(1)},
      {true, seconds(0), seconds(900), K::SkipSentinelFresh, seconds(900)},
  };
  for (const auto& c : cases) {
    auto d = w::echo_fire_decision_for_age(c.present, c.age, c.window);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.remaining, c.remaining);
  }
  // The override is the time left, but at least 60 seconds, so with 1 second left the next poll
  // still waits 60.
  EXPECT_EQ(w::cadence_override_seconds(seconds(60)), 60u);    // 14 minutes old
  EXPECT_EQ(w::cadence_override_seconds(seconds(300)), 300u);  // 10 minutes old
  EXPECT_EQ(w::cadence_override_seconds(seconds(1)), 60u);     // 899 s old
}

TEST(Cadence, InnerArguments) {
  EXPECT_EQ(w::build_inner_argv("uuid-c", "self-c", "psyche-c", false, false),
            (std::vector<std::string>{"_echo-commune", "--", "uuid-c", "self-c", "psyche-c"}));
  // Ids that begin with a dash show why the separator is there: without it, -f could be read as an
  // option.
  EXPECT_EQ(w::build_inner_argv("uuid-f", "-f", "-f-psyche", true, true),
            (std::vector<std::string>{"_echo-commune", "--force", "--forward-to-self", "--",
                                      "uuid-f", "-f", "-f-psyche"}));
}

TEST_F(WrapperLoop, ACadenceFiringRemovesTheSentinelSoItFiresOnce) {
  const auto sentinel = w::cadence_sentinel_path(state_);
  write(sentinel, "");
  EXPECT_EQ(w::echo_fire_decision(sentinel, std::chrono::seconds(900)).kind,
            w::EchoFireDecision::Kind::SkipSentinelFresh);
  w::fire_echo_commune_if_due(state_);
  ASSERT_TRUE(state_.next_pulse_override);
  // A range and not an exact number, because the sentinel ages by real time while the test runs.
  EXPECT_GE(*state_.next_pulse_override, 60u);
  EXPECT_LE(*state_.next_pulse_override, 900u);
  EXPECT_TRUE(fs::exists(sentinel));

  // Cleared so that the check further down proves neither the firing nor the held-back pass sets
  // it again.
  state_.next_pulse_override.reset();
  // A window of zero makes even a sentinel just written due, so the test need not wait for it to
  // age.
  w::fire_echo_commune_if_due(state_, std::chrono::seconds(0));
  EXPECT_FALSE(fs::exists(sentinel));
  // The sentinel is the run's claim until the run settles it (this fake
  // never does): an idle notice meanwhile makes a new sentinel, which waits.
  const auto claim = live::echo_commune::cadence_claim_path("alpha-psyche");
  EXPECT_TRUE(fs::exists(claim));
  write(sentinel, "");
  w::fire_echo_commune_if_due(state_, std::chrono::seconds(0));
  EXPECT_TRUE(fs::exists(sentinel));
  EXPECT_NE(log().find("cadence due, but the run it fired last is still under way"),
            std::string::npos)
      << log();
  EXPECT_FALSE(state_.next_pulse_override);
  int fired = 0;
  // The run leaves its record in its own time, so look for it up to 600 times, 100 ms apart, about
  // a minute in all.
  for (int i = 0; i < 600; ++i) {
    // Each pass reads the folder from the start, so the count must start again too, or one record
    // would be counted twice.
    fired = 0;
    for (const auto& entry : fs::directory_iterator(record_)) {
      if (platform::path_utf8(entry.path().filename()).starts_with("echo.")) {
        ++fired;
        EXPECT_EQ(read_text(entry.path()),
                  "_echo-commune\n--\n" + kSelfSession + "\nalpha\nalpha-psyche\n");
      }
    }
    if (fired > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Two calls found a due sentinel, but only the first started a run.
  EXPECT_EQ(fired, 1);
}

}  // namespace
