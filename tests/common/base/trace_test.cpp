/*
 * Checks when the ZUT_TRACE variable switches tracing on, and that a change to it takes effect at
 * the next call.
 */
#include "common/base/trace.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace {

using testenv::ScopedEnv;

TEST(TraceEnabled, FollowsTheValueOfZutTrace) {
  struct Case {
    std::optional<std::string> value;
    bool expected;
  };
  // An invalid UTF-8 value counts as off, like an unset or empty one. Apart from these, just the
  // exact text "0" is off; "00" and " 0" are on.
  const Case cases[] = {
      {std::nullopt, false}, {"", false},    {"0", false},       {"1", true},
      {"yes", true},         {"00", true},   {" 0", true},       {"\xc3\xa9", true},
      {"\xff", false},       {"a\xc3", false}, {"\xc0\x80", false}, {"\xed\xa0\x80", false},
  };
  for (const auto& c : cases) {
    ScopedEnv env("ZUT_TRACE", c.value);
    EXPECT_EQ(common::trace::enabled(), c.expected) << (c.value ? "\"" + *c.value + "\"" : "unset");
  }
}

TEST(TraceEnabled, ReadsTheVariableOnEveryCall) {
  ScopedEnv outer("ZUT_TRACE", "1");
  EXPECT_TRUE(common::trace::enabled());
  {
    ScopedEnv inner("ZUT_TRACE", "0");
    EXPECT_FALSE(common::trace::enabled());
  }
  EXPECT_TRUE(common::trace::enabled());
}

}  // namespace
