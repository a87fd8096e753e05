// The Spine's reading of "PSYCHE_DEAD: " notices, bare and inside event lines.

#include "live/agents/boot_spine.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using live::boot_spine::extract_psyche_dead_id;

TEST(PsycheDeadReader, Table) {
  struct Case {
    std::string msg;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {"PSYCHE_DEAD: alpha-psyche", "alpha-psyche"},
      {R"(<EVENT type="msg" from="touch-x">PSYCHE_DEAD: alpha-psyche</EVENT>)", "alpha-psyche"},
      {"PSYCHE_DEAD: foo\nother content", "foo"},
      {"PSYCHE_DEAD: foo\r\n", "foo"},
      {"PSYCHE_DEAD: \t foo_1 \t", "foo_1"},
      {"PSYCHE_DEAD: ", std::nullopt},
      {"PSYCHE_DEAD:    \n", std::nullopt},
      {R"(<EVENT type="msg" from="x">hello world</EVENT>)", std::nullopt},
      {"PSYCHE_DEAD: foo bar", std::nullopt},
      {"PSYCHE_DEAD: ../x", std::nullopt},
      {"psyche_dead: foo", std::nullopt},
      {"PSYCHE_DEAD:foo", std::nullopt},
      {"", std::nullopt},
      // Only the first notice counts, usable or not.
      {"PSYCHE_DEAD: a b PSYCHE_DEAD: good", std::nullopt},
      {"PSYCHE_DEAD: first\nPSYCHE_DEAD: second", "first"},
      // No length limit: the reader does not judge whether the id is valid.
      {"PSYCHE_DEAD: " + std::string(80, 'x'), std::string(80, 'x')},
      // Non-ASCII letters are not id characters.
      {"PSYCHE_DEAD: caf\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = extract_psyche_dead_id(c.msg);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.id) << c.msg;
  }
}

TEST(PsycheDeadReader, ViewIntoTheMessage) {
  const std::string msg = "x PSYCHE_DEAD: alpha<";
  auto got = extract_psyche_dead_id(msg);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data(), msg.data() + msg.find("alpha"));
}

}  // namespace
