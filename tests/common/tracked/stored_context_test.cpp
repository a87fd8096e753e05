/*
 * Checks the reading of a stored context file, which drops one routing marker line and returns the
 * rest byte for byte. A table of texts goes through a single temporary file and fixes where a
 * marker counts; a second test covers the errors for a missing and an undecodable file.
 */
#include "common/tracked/stored_context.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;

// Builds numbered front matter lines: for 2 it gives k1: v and k2: v, each with its line feed.
std::string lines(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    out += 'k';
    out += std::to_string(i);
    out += ": v\n";
  }
  return out;
}

TEST(StoredContext, MarkerLineIsStrippedOnlyWhereTheRouterPutsIt) {
  const std::string marker = "<!-- zut:source=direct zut:routed_at=2026-05-20T08:00:00Z -->";
  const std::string fm = "---\nmachine: m1\nproject: foo\n---\n";
  const std::string body = "<live-context>body</live-context>\n";
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"marker on line 1", marker + "\nbody line one\nbody line two\n",
       "body line one\nbody line two\n"},
      {"marker alone", marker + "\n", ""},
      {"marker without line feed", marker, ""},
      {"after front matter", fm + marker + "\n" + body, fm + body},
      {"after front matter at the end", "---\nmachine: m1\n---\n" + marker,
       "---\nmachine: m1\n---\n"},
      {"front matter without marker", fm + body, fm + body},
      {"only the first marker goes", marker + "\n" + marker + "\nx\n", marker + "\nx\n"},
      {"ten lines of front matter", "---\n" + lines(10) + "---\n" + marker + "\nbody\n",
       "---\n" + lines(10) + "---\nbody\n"},
      {"eleven lines of front matter", "---\n" + lines(11) + "---\n" + marker + "\nbody\n",
       "---\n" + lines(11) + "---\n" + marker + "\nbody\n"},
      {"unclosed front matter", "---\nmachine: m1\nproject: foo (no closing fence)\nmore body\n",
       "---\nmachine: m1\nproject: foo (no closing fence)\nmore body\n"},
      {"empty front matter is none", "---\n---\n" + marker + "\nbody\n",
       "---\n---\n" + marker + "\nbody\n"},
      {"carriage return after the fence", "---\r\nm: 1\n---\n" + marker + "\nb\n",
       "---\r\nm: 1\n---\n" + marker + "\nb\n"},
      {"marker later in the body stays", "body\n" + marker + "\n", "body\n" + marker + "\n"},
      {"marker after a front matter's body line stays", fm + "x\n" + marker + "\n",
       fm + "x\n" + marker + "\n"},
      {"other comment", "<!-- zut:routedhmm something else -->\nbody\n",
       "<!-- zut:routedhmm something else -->\nbody\n"},
      {"leading blank", " " + marker + "\nbody\n", " " + marker + "\nbody\n"},
      {"unclosed marker counts", "<!-- zut:source=llm\nbody\n", "body\n"},
      {"plain", "plain body without marker\nmore lines\n",
       "plain body without marker\nmore lines\n"},
      {"empty", "", ""},
  };
  testenv::TempDir tmp;
  const fs::path file = tmp.path() / "live_context.md";
  // The same path is truncated and written again for each case, so no text carries over.
  for (const auto& [label, text, expected] : cases) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    auto got = common::stored_context::read_context_body_stripped(file);
    ASSERT_TRUE(got.ok()) << label;
    EXPECT_EQ(*got, expected) << label;
  }
}

TEST(StoredContext, ReadErrorsKeepTheirKind) {
  testenv::TempDir tmp;
  auto missing = common::stored_context::read_context_body_stripped(tmp.path() / "none.md");
  ASSERT_FALSE(missing.ok());
  // A missing file keeps its own error code, so a caller can tell it from a file that exists but
  // cannot be used.
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  // The bad byte stands after the marker line, in the part that would be returned. The read must
  // fail rather than hand it on.
  std::ofstream(tmp.path() / "bad.md", std::ios::binary) << "<!-- zut:source=x\n\xff\n";
  auto bad = common::stored_context::read_context_body_stripped(tmp.path() / "bad.md");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
