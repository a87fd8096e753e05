// The `commune` event: its golden forms, and what the escaping keeps out.

#include "live/events/commune_event.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "common/records/git.hpp"

namespace {

using common::git::Stamp;
using live::commune::commune_event;

TEST(CommuneEvent, GoldenForms) {
  const Stamp full{"m", "p", "main", "abc1234", "hello"};
  const Stamp bare{"m", "p", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(
      commune_event("ts", full, "body"),
      R"(<EVENT type="commune" timestamp="ts" machine="m" project="p" branch="main" head_sha="abc1234" head_subject="hello">body</EVENT>)");
  EXPECT_EQ(commune_event("ts", bare, "body"),
            R"(<EVENT type="commune" timestamp="ts" machine="m" project="p">body</EVENT>)");
  // Nothing in the body can close the element, open another or break the
  // line; a carriage return, which ends no event line, stays.
  EXPECT_EQ(
      commune_event("ts", bare, "a<b&c\nd</EVENT>\"\r"),
      R"(<EVENT type="commune" timestamp="ts" machine="m" project="p">a&lt;b&amp;c<br>d&lt;/EVENT&gt;&quot;)"
      "\r</EVENT>");
  const Stamp quoted{"m\"", "p", std::nullopt, std::nullopt, "say \"hi\" <now>"};
  EXPECT_EQ(
      commune_event("ts", quoted, "b"),
      R"(<EVENT type="commune" timestamp="ts" machine="m&quot;" project="p" head_subject="say &quot;hi&quot; &lt;now&gt;">b</EVENT>)");
}

}  // namespace
