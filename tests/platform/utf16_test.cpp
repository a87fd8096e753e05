#include "platform/utf16.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace u16 = platform::utf16;

const std::string kReplacement = "\xEF\xBF\xBD";

// Well-formed text of every UTF-8 length, and a character above U+FFFF that
// UTF-16 writes as a surrogate pair, comes back unchanged both ways.
TEST(Utf16, WellFormedTextRoundTrips) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const std::vector<Case> cases = {
      {"", u""},
      {"plain-ascii_1", u"plain-ascii_1"},
      {"caf\xC3\xA9-\xE2\x82\xAC", u"caf\u00E9-\u20AC"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", u"\u65E5\u672C"},
      {"\xF0\x9D\x84\x9E clef", u"\U0001D11E clef"},
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {std::string("nul\0inside", 10), std::u16string(u"nul\0inside", 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(u16::from_utf8(c.utf8), c.utf16);
    EXPECT_EQ(u16::to_utf8(c.utf16), c.utf8);
    EXPECT_EQ(u16::to_utf8_exact(c.utf16), c.utf8);
  }
}

// A surrogate without its partner is no character: the lossy form puts
// U+FFFD in its place, the exact form gives nothing (such a value counts as
// unset where the environment is read).
TEST(Utf16, UnpairedSurrogatesAreReplacedOrRefused) {
  struct Case {
    std::u16string utf16;
    std::string lossy;
  };
  const std::vector<Case> cases = {
      {{u'a', char16_t(0xD800)}, "a" + kReplacement},
      {{char16_t(0xDC00), u'b'}, kReplacement + "b"},
      {{char16_t(0xDC00), char16_t(0xD800)}, kReplacement + kReplacement},
      {{char16_t(0xD83D), u'x', char16_t(0xDE00)}, kReplacement + "x" + kReplacement},
      {{char16_t(0xD800), char16_t(0xD800), char16_t(0xDC00)}, kReplacement + "\xF0\x90\x80\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lossy);
    EXPECT_EQ(u16::to_utf8(c.utf16), c.lossy);
    EXPECT_EQ(u16::to_utf8_exact(c.utf16), std::nullopt);
  }
}

// Bytes that are not UTF-8 become one U+FFFD for each ill-formed part, the
// well-formed text around them kept.
TEST(Utf16, IllFormedUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const std::vector<Case> cases = {
      {"odd\xFF", u"odd\uFFFD"},
      {"\xC3", u"\uFFFD"},
      {"\xE2\x82x", u"\uFFFDx"},                // cut short: one replacement for both bytes
      {"\xC0\xAF", u"\uFFFD\uFFFD"},            // overlong slash
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // a surrogate written as UTF-8
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"a\x80z", u"a\uFFFDz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(u16::from_utf8(c.utf8), c.utf16);
  }
}

}  // namespace
