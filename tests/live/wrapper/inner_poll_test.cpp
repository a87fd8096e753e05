/*
 * Follows one inner poll from the choice of its interval to the output handed back.
 * select_pulse_period takes the interval from the state and uses up the one-time override,
 * inner_poll_args turns an interval into the child's arguments, and poll_psyche runs the child,
 * logs how it ended and returns its exit code and output. A scripted fake shows what the child is
 * given, and the real binary shows what a poll delivers.
 */
#include "live/wrapper/inner_poll.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/home/kezery.hpp"
#include "common/msg/spool.hpp"
#include "platform/path_text.hpp"
#include "support/live_home.hpp"
#include "support/scoped_env.hpp"
#include "support/stand_in.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace w = live::wrapper;
using testenv::read_text;
using Args = std::vector<std::string>;

// A period of 0 means the agent has no pulse of its own. The override stays unset, so a test that
// wants one sets it after this call.
w::WrapperState state_for(const std::string& self, std::uint64_t period, const fs::path& exe) {
  w::WrapperState s;
  s.self_id = self;
  s.psyche_id = self + "-psyche";
  s.period = period;
  s.exe = exe;
  s.log_path = common::kezery::zut_home() / "wrapper.log";
  return s;
}

TEST(InnerPoll, PulsePeriodOverrideServesOnePoll) {
  auto s = state_for("t", 1200, "kez");
  EXPECT_EQ(w::select_pulse_period(s), 1200u);
  EXPECT_FALSE(s.next_pulse_override);
  s.next_pulse_override = 120;
  EXPECT_EQ(w::select_pulse_period(s), 120u);
  EXPECT_FALSE(s.next_pulse_override);
  EXPECT_EQ(w::select_pulse_period(s), 1200u);
  EXPECT_EQ(w::select_pulse_period(s), 1200u);
}

// The cadence's one-time interval shortens a poll and never lengthens it:
// not past the agent's own period, and not past the watch of an agent
// without one, whose wrapper would otherwise outlive its Self by that long.
TEST(InnerPoll, TheOverrideNeverWaitsLongerThanThePollsOwnInterval) {
  struct Case {
    std::uint64_t period;
    std::uint64_t once;
    std::uint64_t poll;
  };
  // The cap is the period, or the watch interval when the period is 0: with 1200 a one-time 900
  // stands, with 60 it is cut to 60.
  const std::vector<Case> cases = {
      {0, 900, w::kWatchIntervalSeconds},
      {0, w::kWatchIntervalSeconds + 1, w::kWatchIntervalSeconds},
      {0, 60, 60},
      {1200, 900, 900},
      {60, 900, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.period) + " " + std::to_string(c.once));
    auto s = state_for("t", c.period, "kez");
    s.next_pulse_override = c.once;
    EXPECT_EQ(w::select_pulse_period(s), c.poll);
    // The override is spent even when the cap won, so it cannot reach a later poll.
    EXPECT_FALSE(s.next_pulse_override);
  }
}

TEST(InnerPoll, ArgumentsPutTheIdAfterTheOptions) {
  EXPECT_EQ(
      w::inner_poll_args("t-psyche", 1200),
      (Args{"poll", "--psyche", "--pulse-interval", "1200", "--once", "--", "t-psyche", "listen"}));
  // No pulse: the option is left out, never given as 0.
  EXPECT_EQ(w::inner_poll_args("t-psyche", 0),
            (Args{"poll", "--psyche", "--once", "--", "t-psyche", "listen"}));
  // The "--" ends the options, so an id that starts with a dash is still taken as an id.
  EXPECT_EQ(w::inner_poll_args("-x-psyche", 60), (Args{"poll", "--psyche", "--pulse-interval", "60",
                                                       "--once", "--", "-x-psyche", "listen"}));
}

TEST(InnerPoll, ChildGetsTheWrapperEnvironmentWithTheMarkerSetOnce) {
  testenv::TempDir tmp;
  const auto exe = testenv::install_fake(tmp.path(), "fake-kez",
                                         "record-args args\nrecord-env env\nout out line\n"
                                         "err \\e[36mHANDOFF_DEFER: t-psyche\\e[0m  \nexit 2\n");
  // The parent already holds the marker with another value; the child must see it replaced, not a
  // second entry beside it.
  testenv::ScopedEnv old("KEZ_UNDER_WRAPPER", "0");
  testenv::ScopedEnv kept("KEZ_T_KEPT", "yes");
  auto s = state_for("t", 0, exe);
  s.next_pulse_override = 60;
  auto result = w::poll_psyche(s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exit_code, 2);
  EXPECT_EQ(result->output, "out line\n");
  EXPECT_EQ(read_text(tmp.path() / "args"),
            "poll\n--psyche\n--pulse-interval\n60\n--once\n--\nt-psyche\nlisten\n");
  // The leading line break lets the first variable match "\nNAME=" too, while a longer name that
  // merely ends the same way does not count.
  const auto env = "\n" + read_text(tmp.path() / "env");
  EXPECT_EQ(testenv::count_of(env, "\nKEZ_UNDER_WRAPPER="), 1u) << env;
  EXPECT_NE(env.find("\nKEZ_UNDER_WRAPPER=1\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nKEZ_T_KEPT=yes\n"), std::string::npos) << env;
  // The log gets standard error without its colour codes and trailing blanks.
  EXPECT_NE(read_text(s.log_path).find("] poll exited code=2 stderr=HANDOFF_DEFER: t-psyche\n"),
            std::string::npos)
      << read_text(s.log_path);

  // The next poll has no override and no period: it runs on the wrapper's
  // watch interval, so that it still ends.
  w::poll_psyche(s);
  EXPECT_EQ(read_text(tmp.path() / "args"), "poll\n--psyche\n--pulse-interval\n" +
                                                std::to_string(w::kWatchIntervalSeconds) +
                                                "\n--once\n--\nt-psyche\nlisten\n");
}

TEST(InnerPoll, AChildThatCannotStartGivesNothing) {
  auto s = state_for("t", 0, "/nonexistent/kez");
  // No result at all sets this apart from a child that ran and failed, which gives a result with
  // its exit code.
  EXPECT_FALSE(w::poll_psyche(s));
#ifdef _WIN32
  const std::string start = "CreateProcessW failed for";
#else
  const std::string start = "exec";
#endif
  EXPECT_NE(
      read_text(s.log_path)
          .find("] poll spawn FAILED: " + start + " /nonexistent/kez: No such file or directory\n"),
      std::string::npos)
      << read_text(s.log_path);
}

TEST(InnerPoll, TheRealPollDeliversOneMessageOrAPulse) {
  // A period of one second keeps the second poll, which has to wait for its pulse, short.
  auto s = state_for("alpha", 1, testenv::kez_binary());
  ASSERT_TRUE(common::spool::spool_message("alpha-psyche", "beta", "hello psyche",
                                           common::kezery::kezery_dir()));
  auto delivered = w::poll_psyche(s);
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->exit_code, 0);
  EXPECT_EQ(delivered->output, "<EVENT type=\"msg\" from=\"beta\">hello psyche</EVENT>\n");

  // The first poll took the only message, so this one finds the inbox empty and ends with the
  // pulse.
  auto pulse = w::poll_psyche(s);
  ASSERT_TRUE(pulse);
  EXPECT_TRUE(pulse->output.starts_with("PULSE_TRIGGER")) << pulse->output;
}

}  // namespace
