/*
 * Pins the id rule: 1 to 64 ASCII letters, digits, dashes or underscores pass, and a refused id
 * comes back unchanged as the error.
 */
#include "common/id_validate.hpp"

#include <gtest/gtest.h>

namespace {

using common::id_validate::validate_id;

TEST(ValidateId, AcceptsIdsOfLettersDigitsDashAndUnderscore) {
  const std::string accepted[] = {
      "alpha", "alpha-1", "a_b_c", "A1", "X-Y-Z-9", "agent_007", "-", "_", "7",
      std::string(64, 'a'),
  };
  for (const auto& id : accepted) EXPECT_TRUE(validate_id(id).ok()) << id;
}

TEST(ValidateId, RejectsOtherIdsAndCarriesTheIdUnchanged) {
  // The explicit length 3 keeps the NUL inside the id; 65 characters is one past the longest
  // accepted.
  const std::string rejected[] = {
      "",
      "../x",
      "a/b",
      "a\\b",
      "a b",
      "a;b",
      "a|b",
      "a&b",
      "a$b",
      "a`b",
      "a\"b",
      "a'b",
      "a.b",
      "a\nb",
      std::string("a\0b", 3),
      std::string(65, 'x'),
      "caf\xc3\xa9",
      "alpha\r",
  };
  for (const auto& id : rejected) {
    const auto r = validate_id(id);
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_EQ(r.error(), id);
  }
}

}  // namespace
