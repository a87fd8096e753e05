// The one rule of a startable agent id, at its edges: an agent id of at most
// 57 characters, so that "<id>-psyche" is an agent id too.

#include "live/commands/startable_id.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using live::startable_id::check;

TEST(StartableId, EdgesOfTheRule) {
  struct Case {
    std::string id;
    bool startable;
  };
  const std::vector<Case> cases = {
      {"a", true},
      {"alpha-2_B", true},
      {std::string(57, 'x'), true},
      {std::string(58, 'x'), false},
      {std::string(64, 'x'), false},
      {std::string(65, 'x'), false},
      {"", false},
      {"bad id", false},
      {"../x", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(check(c.id)), c.startable) << c.id.size() << ": " << c.id;
  }
}

TEST(StartableId, TheReasonNamesTheIdAndForAToolongOneWhy) {
  EXPECT_EQ(check("../x").error(), "../x");
  EXPECT_EQ(check("").error(), "");
  const std::string id(58, 'x');
  EXPECT_EQ(check(id).error(),
            id + " has 58 characters; a live agent's id has at most 57, its Psyche's id adding "
                 "\"-psyche\"");
}

}  // namespace
