/*
 * Checks how environment variable names are compared, and that environment_with yields the current
 * environment with one variable replaced and placed at the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/msg/handoff.hpp"
#include "support/scoped_env.hpp"

namespace {

using common::handoff::env_key_eq;
using common::handoff::environment_with;

TEST(HandoffEnv, NamesCompareWithTheirCase) {
  EXPECT_TRUE(env_key_eq("KEZ_UNDER_WRAPPER", "KEZ_UNDER_WRAPPER"));
  EXPECT_FALSE(env_key_eq("kez_under_wrapper", "KEZ_UNDER_WRAPPER"));
  EXPECT_FALSE(env_key_eq("KEZ_UNDER_WRAPPER", "KEZ_UNDER_WRAPPER_X"));
}

TEST(HandoffEnv, EnvironmentWithSetsTheVariableOnceAndLast) {
  // The old value has to exist beforehand: without it, code that merely appends the new entry
  // would also pass the count of one below.
  testenv::ScopedEnv old(common::handoff::UNDER_WRAPPER_ENV, "0");
  testenv::ScopedEnv lower("kez_under_wrapper", "0");
  testenv::ScopedEnv kept("KEZ_T_KEPT", "x=y");
  auto env = environment_with(common::handoff::UNDER_WRAPPER_ENV, "1");
  // Calling back() on an empty container is undefined, so the test must stop here.
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(env.back(), (std::pair<std::string, std::string>{"KEZ_UNDER_WRAPPER", "1"}));
  auto named = [&](const std::string& name) {
    return std::count_if(env.begin(), env.end(), [&](const auto& e) { return e.first == name; });
  };
  EXPECT_EQ(named("KEZ_UNDER_WRAPPER"), 1);
  // Another spelling is another variable here, and is passed on as it is.
  EXPECT_EQ(named("kez_under_wrapper"), 1);
  EXPECT_NE(
      std::find(env.begin(), env.end(), std::pair<std::string, std::string>{"KEZ_T_KEPT", "x=y"}),
      env.end());
}

}  // namespace
