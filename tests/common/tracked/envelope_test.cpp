#include "common/tracked/envelope.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using common::envelope::extract_tag_body;
using common::envelope::parse_two_slice;
using common::envelope::TwoSlice;

const std::optional<std::string> kNone;

TEST(TwoSlice, ParseTable) {
  struct Case {
    std::string payload;
    TwoSlice expected;
  };
  const std::vector<Case> cases = {
      {"<live-context>\nonly live\n</live-context>", {"only live", kNone}},
      // One complete pair is enough to suppress the fallback.
      {"<project-context>only project</project-context>", {kNone, "only project"}},
      {"<live-context>\nagent slice body\n</live-context>\n<project-context>\nproject slice "
       "body\n</project-context>",
       {"agent slice body", "project slice body"}},
      {"<project-context>P first</project-context>\n<live-context>L after</live-context>",
       {"L after", "P first"}},
      {"<live-context></live-context><project-context></project-context>", {"", ""}},
      {"<live-context>\nrole: <i>evolving</i>\n<details>foo</details>\n</live-context>",
       {"role: <i>evolving</i>\n<details>foo</details>", kNone}},
      {"  no tags at all \u2014 just plain prose\n", {"no tags at all \u2014 just plain prose", kNone}},
      {"<live-context>\n\n   agent body   \n\n</live-context>\n\n<project-context>\n   project body   "
       "\n</project-context>\n",
       {"agent body", "project body"}},
      // An unclosed live tag neither swallows the project pair nor brings the
      // fallback back.
      {"<live-context>\noops no close\n<project-context>\nproject body\n</project-context>",
       {kNone, "project body"}},
      {"<live-context>\nbroken\n", {"<live-context>\nbroken", kNone}},
      {"", {"", kNone}},
      {" \n\t\u00a0\u3000", {"", kNone}},
      // A closing tag before the first opening one is not seen; a second
      // opening tag is body text.
      {"</live-context>x<live-context>a<live-context>b</live-context>", {"a<live-context>b", kNone}},
      // A pair inside the other kind's body is part of it and its own slice too.
      {"<live-context>L <project-context>P</project-context> end</live-context>",
       {"L <project-context>P</project-context> end", "P"}},
      // Other letter case or an attribute is no tag.
      {"<Live-Context>x</Live-Context>", {"<Live-Context>x</Live-Context>", kNone}},
      {" <live-context a=\"1\">x</live-context> ", {"<live-context a=\"1\">x</live-context>", kNone}},
      // Entity-escaped tags are plain text.
      {"&lt;live-context&gt;x&lt;/live-context&gt;", {"&lt;live-context&gt;x&lt;/live-context&gt;", kNone}},
      // Unicode white space is trimmed inside a pair; text outside goes.
      {"before<live-context>\u2028 body \u00a0</live-context>after", {"body", kNone}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_two_slice(c.payload), c.expected) << c.payload;
  }
}

TEST(TwoSlice, ExtractTagBody) {
  EXPECT_EQ(extract_tag_body("a<x>  b  </x>c", "x"), "b");
  EXPECT_EQ(extract_tag_body("a<x>b", "x"), kNone);
  EXPECT_EQ(extract_tag_body("</x>b", "x"), kNone);
  EXPECT_EQ(extract_tag_body("<x></x><x>second</x>", "x"), "");
}

}  // namespace
