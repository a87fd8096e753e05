/*
 * Checks that a token is a nanosecond count, a hyphen and the process id, and that the count does
 * not go back between two calls.
 */
#include "common/base/unique_token.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/process.hpp"

namespace {

TEST(UniqueToken, NanosecondsThenProcessId) {
  const std::string a = common::unique_token::unique_token();
  const std::string b = common::unique_token::unique_token();
  std::string suffix = std::to_string(platform::current_pid());
  suffix.insert(suffix.begin(), '-');
  for (const auto& t : {a, b}) {
    ASSERT_TRUE(t.ends_with(suffix)) << t;
    const std::string nanos = t.substr(0, t.size() - suffix.size());
    // Nineteen digits from 2001 to 2286.
    EXPECT_EQ(nanos.size(), 19u) << t;
    EXPECT_EQ(nanos.find_first_not_of("0123456789"), std::string::npos) << t;
  }
  // Both counts have 19 digits, so comparing them as text orders them as numbers.
  EXPECT_LE(a.substr(0, 19), b.substr(0, 19));
}

}  // namespace
