// What a wrapper hands its successor: the arguments and the environment. The
// hand-off of a running wrapper is tested with the loop.

#include "live/wrapper/handoff.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "live/agents/wrapper_pid_file.hpp"
#include "platform/process.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace w = live::wrapper;
using testenv::ScopedEnv;

TEST(Handoff, TheSuccessorGetsTheConfiguredArguments) {
  w::WrapperState state;
  state.self_id = "alpha";
  state.period = 1200;
  state.gen = 3;
  state.session_name = "alpha-psyche-3-14-30";
  state.next_pulse_override = 60;  // one poll only: never the successor's period
  EXPECT_EQ(w::successor_args(state),
            (std::vector<std::string>{"_psyche-wrapper", "--", "alpha", "1200", "3",
                                      "alpha-psyche-3-14-30"}));
}

TEST(Handoff, TheSuccessorsEnvironmentNamesThisWrapperAsItsPredecessor) {
  // This wrapper is itself a successor: its predecessor's pid must not pass
  // on, or the next successor would be taken for a second wrapper.
  ScopedEnv inherited(live::wrapper_pid::PREDECESSOR_ENV, "1");
  ScopedEnv handoff("ZUT_WRAPPER_HANDOFF", "1");
  const auto env = w::successor_env();
  auto named = [&](const std::string& name) {
    return std::count_if(env.begin(), env.end(), [&](const auto& e) { return e.first == name; });
  };
  EXPECT_EQ(named(live::wrapper_pid::PREDECESSOR_ENV), 1);
  EXPECT_NE(std::find(env.begin(), env.end(),
                      std::pair<std::string, std::string>{live::wrapper_pid::PREDECESSOR_ENV,
                                                          std::to_string(platform::current_pid())}),
            env.end());
  EXPECT_EQ(named("ZUT_WRAPPER_HANDOFF"), 1);
  EXPECT_EQ(env.back(), (std::pair<std::string, std::string>{"ZUT_WRAPPER_HANDOFF", "1"}));
}

}  // namespace
