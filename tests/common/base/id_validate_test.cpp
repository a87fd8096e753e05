/*
 * Checks the id rules from two sides: tables of accepted and refused texts go through the plain
 * checks, and the wrapper types are then built from such texts to show that construction succeeds
 * just when the check does. A refused id comes back as the error value, byte for byte. The tests
 * share no state, and the table loops print the text at hand so that a failing row can be found.
 */
#include "common/base/id_validate.hpp"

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
  // The explicit length keeps the NUL inside "a\0b"; built from the bare literal the string would
  // end at "a", which is a valid id. The 65-byte row and the accepted 64-byte one pin the length
  // limit between them.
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

namespace {

TEST(UuidShape, Table) {
  // The accepted shape is 36 characters: hex digits of either case in groups of 8, 4, 4, 4 and 12.
  const std::pair<const char*, bool> cases[] = {
      {"12345678-1234-1234-1234-123456789012", true},
      {"ABCDEF12-3456-789A-BCDE-F12345678901", true},
      {"abcdef12-3456-789a-bcde-f12345678901", true},
      {"0F8E2A4C-1b3d-4e5f-9a7b-6c5d4e3f2a1b", true},    // cases mixed
      {"12345678-1234-1234-1234-12345678901", false},    // 35
      {"12345678-1234-1234-1234-1234567890123", false},  // 37
      {"123456781-234-1234-1234-12345678901a", false},   // hyphens misplaced
      {"1234567g-1234-1234-1234-123456789012", false},
      {"-2345678-1234-1234-1234-123456789012", false},
      {"12345678_1234_1234_1234_123456789012", false},
      {"../../x/../1b3d-4e5f-9a7b-6c5d4e3f2a1b", false},  // a path of the same length
      {"", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(common::id_validate::is_uuid_shape(text), expected) << text;
    // The checked session id is made from exactly these, as written.
    const auto session = common::id_validate::SessionUuid::check(text);
    ASSERT_EQ(session.has_value(), expected) << text;
    if (session) {
      EXPECT_EQ(session->str(), text);
    }
  }
}

TEST(AgentId, IsMadeOnlyFromAnIdThatPasses) {
  using common::id_validate::AgentId;
  const auto id = AgentId::check("alpha_1-b");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->str(), "alpha_1-b");
  EXPECT_EQ(std::string_view(*id), "alpha_1-b");
  const std::string_view bads[] = {"", "a/b", "..", "a b", std::string_view("a\0b", 3)};
  for (const auto bad : bads) {
    EXPECT_FALSE(AgentId::check(bad).has_value()) << bad;
  }
  // Capture has to start before accept runs, because accept reports the refused id on standard
  // error as well as returning nothing.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(AgentId::accept("a/b").has_value());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("INVALID_ID:a/b"), std::string::npos);
}

}  // namespace
