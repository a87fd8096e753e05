#include "common/base/event_escape.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using common::event_escape::event_attr_escape;
using common::event_escape::event_attr_unescape;
using common::event_escape::event_body_escape;
using common::event_escape::event_body_unescape;

// Texts that stress the order of the steps: entity text already present,
// literal "<br>", references that look like escaped line breaks, CR/LF mixes.
const std::vector<std::string> kTricky = {
    "",
    "plain",
    "a\nb",
    "line one\nline two\nline three",
    "before <br> after",
    "&amp;lt; literal entity reference in user prose",
    "Try </EVENT> in prose and <EVENT type='inner'>fake</EVENT>",
    "Hello <b>world</b> & \"quoted\"",
    "\r\n",
    "&#10; and &#13; typed by hand",
    "&amp;#10;",
    "<br<br>>",
    "&&&;;;<<>>\"\"\n\n\r\r",
    "caf\xc3\xa9 \xe2\x9c\x93",
};

TEST(EventBodyEscape, TheExamplesOfTheScheme) {
  EXPECT_EQ(event_body_escape("a\nb"), "a<br>b");
  EXPECT_EQ(event_body_escape("before <br> after"), "before &lt;br&gt; after");
  EXPECT_EQ(event_body_unescape("before &lt;br&gt; after"), "before <br> after");
  // A carriage return does not end an event line (only a line feed does), so
  // it passes unchanged, and a reader that knows only "<br>" and the four
  // entities gets it back.
  EXPECT_EQ(event_body_escape("dos line\r\nnext line"), "dos line\r<br>next line");
  EXPECT_EQ(event_body_escape("a\rb"), "a\rb");
  EXPECT_EQ(event_body_escape("it's"), "it's");
  EXPECT_EQ(event_body_escape("&lt;"), "&amp;lt;");
  EXPECT_EQ(event_body_escape("<live-context>"), "&lt;live-context&gt;");
}

TEST(EventBodyEscape, KeepsAnEventOnOneLineWithNoTagsInside) {
  for (const auto& x : kTricky) {
    const std::string e = event_body_escape(x);
    EXPECT_EQ(e.find('\n'), std::string::npos) << x;
    EXPECT_EQ(e.find("</EVENT>"), std::string::npos) << x;
    EXPECT_EQ(e.find("<EVENT "), std::string::npos) << x;
    // The only "<" and ">" left are those of "<br>".
    std::string without_breaks = e;
    for (auto p = without_breaks.find("<br>"); p != std::string::npos;
         p = without_breaks.find("<br>", p)) {
      without_breaks.erase(p, 4);
    }
    EXPECT_EQ(without_breaks.find_first_of("<>"), std::string::npos) << x;
  }
}

TEST(EventBodyEscape, UnescapeGivesBackEveryText) {
  for (const auto& x : kTricky) EXPECT_EQ(event_body_unescape(event_body_escape(x)), x) << x;

  // Random texts over the characters the scheme cares about.
  const std::string alphabet = "&<>\"'\n\r#;10abgltmpqu";
  std::mt19937 rng(12345);
  for (int i = 0; i < 2000; ++i) {
    std::string x;
    const int len = static_cast<int>(rng() % 24);
    for (int k = 0; k < len; ++k) x.push_back(alphabet[rng() % alphabet.size()]);
    ASSERT_EQ(event_body_unescape(event_body_escape(x)), x) << x;
  }
}

TEST(EventAttrEscape, EscapesMarkupAmpersandFirst) {
  EXPECT_EQ(event_attr_escape("a&b"), "a&amp;b");
  EXPECT_EQ(event_attr_escape("<script>alert(\"x\")</script> & more"),
            "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; more");
  EXPECT_EQ(event_attr_escape("&quot;"), "&amp;quot;");
  EXPECT_EQ(event_attr_escape("it's"), "it's");
}

TEST(EventAttrEscape, LineBreaksBecomeCharacterReferences) {
  EXPECT_EQ(event_attr_escape("fix: a\nb"), "fix: a&#10;b");
  EXPECT_EQ(event_attr_escape("a\r\nb"), "a&#13;&#10;b");
  // Text that already looks like a reference is escaped, not taken as one.
  EXPECT_EQ(event_attr_escape("&#10;"), "&amp;#10;");
  for (const auto& x : kTricky) {
    EXPECT_EQ(event_attr_escape(x).find_first_of("\"<>\n\r"), std::string::npos) << x;
  }
}

TEST(EventAttrEscape, UnescapeGivesBackEveryText) {
  for (const auto& x : kTricky) EXPECT_EQ(event_attr_unescape(event_attr_escape(x)), x) << x;
  EXPECT_EQ(event_attr_unescape("&amp;#10;"), "&#10;");
  EXPECT_EQ(event_attr_unescape("&amp;amp;"), "&amp;");
}

// A body's reader undoes "<br>" and the four entities, nothing else: text
// that looks like a character reference stays as it is.
TEST(EventBodyUnescape, KnowsOnlyLineBreaksAndTheFourEntities) {
  EXPECT_EQ(event_body_unescape("a&#10;b&#13;c"), "a&#10;b&#13;c");
  EXPECT_EQ(event_body_unescape("a<br>b&lt;&gt;&quot;&amp;"), "a\nb<>\"&");
  EXPECT_EQ(event_body_unescape("&amp;#10;"), "&#10;");
}

}  // namespace
