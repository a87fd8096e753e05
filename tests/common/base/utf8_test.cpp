/*
 * Checks the UTF-8 helpers on valid, malformed and empty text: validation, replacement of bad
 * bytes, trimming, and cutting text into prefixes, words and lines. Malformed bytes are ordinary
 * input here and give a defined result.
 */
#include "common/base/utf8.hpp"

#include <gtest/gtest.h>

namespace {

using namespace common;

TEST(Utf8, ValidityAndLossyDecoding) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  // A sequence that starts well but is cut short becomes one U+FFFD. Where the second byte is
  // already impossible, as in ed a0 80, each byte gets its own.
  const std::vector<Case> cases = {
      {"plain", true, "plain"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\xffz", false, "a\xef\xbf\xbdz"},
      {"\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},          // overlong
      {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xe2\x82", false, "\xef\xbf\xbd"},                       // cut short: one replacement
      {"\xf4\x90\x80\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // > U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::is_valid(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8::lossy(c.in), c.lossy) << c.in;
    EXPECT_TRUE(utf8::is_valid(utf8::lossy(c.in)));
  }
}

TEST(Utf8, TrimUnicodeWhiteSpace) {
  EXPECT_EQ(utf8::trim(" \t\n x y \r\n"), "x y");
  EXPECT_EQ(utf8::trim("\xc2\xa0x\xe3\x80\x80"), "x");  // no-break space, ideographic space
  EXPECT_EQ(utf8::trim_start("  x "), "x ");
  EXPECT_EQ(utf8::trim_end("  x "), "  x");
  // A bad byte is not white space, so trimming stops at it and keeps it.
  EXPECT_EQ(utf8::trim("\xff "), "\xff");
  EXPECT_EQ(utf8::trim(""), "");
}

}  // namespace

namespace {

TEST(Utf8, PrefixSplitAndDecode) {
  using namespace common::utf8;
  // The count is in code points, not bytes: two of them take three bytes here.
  EXPECT_EQ(prefix_chars("héllo", 2), "hé");
  EXPECT_EQ(prefix_chars("日本語", 2), "日本");
  EXPECT_EQ(prefix_chars("ab", 5), "ab");
  EXPECT_EQ(prefix_chars("ab", 0), "");

  EXPECT_EQ(split_white_space("  a\tb\u3000c \n"), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_EQ(split_white_space(""), std::vector<std::string_view>{});
  EXPECT_EQ(split_white_space("x\xff y"), (std::vector<std::string_view>{"x\xff", "y"}));

  EXPECT_EQ(decode_first("é!"), U'é');
  EXPECT_EQ(decode_first("\xF0\x9F\x98\x80"), U'\U0001F600');
  // Empty text and a bad byte give the same U+FFFD, so the result alone does not tell them apart.
  EXPECT_EQ(decode_first(""), U'\uFFFD');
  EXPECT_EQ(decode_first("\xff"), U'\uFFFD');
}

TEST(Utf8, SplitLines) {
  using Lines = std::vector<std::string_view>;
  // A line feed ends a line and does not open another, so "one\n" is one line and "\n" is one
  // empty line.
  const struct {
    std::string_view text;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"one\n", {"one"}},
      {"one\r\ntwo\r\n", {"one", "two"}},
      {"a\n\nb", {"a", "", "b"}},
      {"\n", {""}},
      {"end\r", {"end\r"}},  // only a carriage return before a line feed goes
      {"x\r\r\ny", {"x\r", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::split_lines(c.text), c.lines) << c.text;
}

}  // namespace
