/*
 * Checks the path from a changelog's text to the message that offers it after an update. Heading
 * lines are parsed into a version and a date, the changelog is cut into entries at those headings,
 * and the entries between two versions are picked out. A small JSON sentinel in the home holds a
 * version as text and is written and read back, directly and through the `version-remind` command.
 * The last tests check which version counts as the current one and the exact wording and order of
 * the block built from versions, dates and a step count.
 */
#include "kez/version_changelog.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/base/version.hpp"
#include "platform/path_text.hpp"
#include "support/perch_home.hpp"

namespace {

namespace vc = kez::version_changelog;
using vc::Version;

TEST(VersionHeading, EachLineOfTheTable) {
  struct Row {
    std::string line;
    std::optional<std::pair<Version, std::string>> result;
  };
  // The date is checked for its shape only, so month 13 passes, and a leading zero is dropped from
  // a number: 01.2.3 gives {1, 2, 3}. A byte-order mark before the heading and white space after
  // it, a no-break space included, are ignored, but a space before it is not. 4294967296 is 2^32,
  // one more than a component can hold, and makes the whole line no heading.
  const std::vector<Row> rows = {
      {"## [1.10.10] - 2026-05-16", {{{1, 10, 10}, "2026-05-16"}}},
      {"## [0.9.3] - 2025-12-01", {{{0, 9, 3}, "2025-12-01"}}},
      {"\xEF\xBB\xBF## [1.10.10] - 2026-05-16", {{{1, 10, 10}, "2026-05-16"}}},
      {"## [1.10.10] - 2026-05-16  ", {{{1, 10, 10}, "2026-05-16"}}},
      {"## [1.10.10] - 2026-05-16\r", {{{1, 10, 10}, "2026-05-16"}}},
      {"## [1.10.10] - 2026-05-16\xC2\xA0", {{{1, 10, 10}, "2026-05-16"}}},
      {"## [01.2.3] - 2026-13-45", {{{1, 2, 3}, "2026-13-45"}}},
      {"## ", std::nullopt},
      {"# [1.10.10] - 2026-05-16", std::nullopt},
      {"### [1.10.10] - 2026-05-16", std::nullopt},
      {" ## [1.10.10] - 2026-05-16", std::nullopt},
      {"## [1.10.10]", std::nullopt},
      {"## [1.10.10] - 2026/05/16", std::nullopt},
      {"## [Unreleased]", std::nullopt},
      {"## [1.10] - 2026-05-16", std::nullopt},
      {"## [1] - 2026-05-16", std::nullopt},
      {"## [1.10.10-rc1] - 2026-05-16", std::nullopt},
      {"## [1.10.10] - 2026-05-16 (yanked)", std::nullopt},
      {"## [ 1.10.10 ] - 2026-05-16", std::nullopt},
      {"## [4294967296.0.0] - 2026-05-16", std::nullopt},
      {"[1.10.10]: https://example.invalid/compare/1.10.9...1.10.10", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(vc::parse_h2(row.line), row.result) << row.line;
  }
}

TEST(VersionText, PlainAndTriples) {
  // is_plain_semver looks at the shape and sets no limit on size, so 99999999999.0.0 is plain
  // although parse_semver_tuple would find no triple in a number that large.
  for (const char* plain : {"1.10.10", "0.0.0", "999.999.999", "01.2.3", "99999999999.0.0"}) {
    EXPECT_TRUE(vc::is_plain_semver(plain)) << plain;
  }
  for (const char* not_plain : {"", "1.10", "1.10.10.10", "1.10.x", "1.10.10-rc1", "abc.def.ghi",
                                " 1.10.10", "1.10.10 ", "1..10", ".1.10", "1.10.", "+1.2.3"}) {
    EXPECT_FALSE(vc::is_plain_semver(not_plain)) << not_plain;
  }
  EXPECT_EQ(vc::parse_semver_tuple("1.10.10"), (Version{1, 10, 10}));
  EXPECT_EQ(vc::parse_semver_tuple("0.0.0"), (Version{0, 0, 0}));
  // 4294967295 is 2^32 - 1, the largest component that fits; one more gives nullopt below instead
  // of wrapping round to 0.
  EXPECT_EQ(vc::parse_semver_tuple("4294967295.0.1"), (Version{4294967295U, 0, 1}));
  for (const char* none : {"1.10", "1.10.10-rc1", "", "4294967296.0.0"}) {
    EXPECT_EQ(vc::parse_semver_tuple(none), std::nullopt) << none;
  }
}

TEST(Changelog, SplitsIntoVersionSections) {
  auto two = vc::parse_changelog(
      "## [1.0.0] - 2026-01-01\n\n- Bullet one\n- Bullet two\n\n## [0.9.0] - 2025-12-01\n\n- "
      "Older\n");
  ASSERT_EQ(two.size(), 2U);
  EXPECT_EQ(two[0].version, (Version{1, 0, 0}));
  EXPECT_EQ(two[0].date, "2026-01-01");
  EXPECT_EQ(two[0].line, 1U);
  EXPECT_EQ(two[0].body, "\n- Bullet one\n- Bullet two\n");
  EXPECT_EQ(two[1].version, (Version{0, 9, 0}));
  EXPECT_EQ(two[1].line, 6U);
  // The newline that ends the file does not count as a further empty line, so the last body stops
  // at its text.
  EXPECT_EQ(two[1].body, "\n- Older");

  // Carriage returns, a title and a byte-order mark give the same entries.
  auto crlf = vc::parse_changelog(
      "\xEF\xBB\xBF# Changelog\r\n\r\n## [1.10.10] - 2026-05-16\r\n\r\n- Entry 10\r\n\r\n## "
      "[1.10.9] - 2026-05-15\r\n\r\n- Entry 9\r\n\r\n## [1.10.5] - 2026-05-11\r\n\r\n- Entry "
      "5\r\n");
  ASSERT_EQ(crlf.size(), 3U);
  EXPECT_EQ(crlf[0].version, (Version{1, 10, 10}));
  EXPECT_EQ(crlf[0].line, 3U);
  EXPECT_EQ(crlf[0].body, "\n- Entry 10\n");
  EXPECT_EQ(crlf[1].version, (Version{1, 10, 9}));
  EXPECT_EQ(crlf[2].version, (Version{1, 10, 5}));
  EXPECT_EQ(crlf[2].body, "\n- Entry 5");

  // A heading right after a heading has an empty body; nothing before the
  // first heading belongs to an entry; equal versions are all kept.
  auto tight = vc::parse_changelog("intro\n## [2.0.0] - 2026-02-02\n## [2.0.0] - 2026-02-03");
  ASSERT_EQ(tight.size(), 2U);
  EXPECT_EQ(tight[0].body, "");
  EXPECT_EQ(tight[1].date, "2026-02-03");
  EXPECT_TRUE(vc::parse_changelog("").empty());
  // A heading without a version and date opens no entry, so a changelog with nothing released
  // gives an empty list.
  EXPECT_TRUE(vc::parse_changelog("# Changelog\n## [Unreleased]\n").empty());
}

TEST(Changelog, SectionsBetweenTwoVersions) {
  // Dates stand for the entries because they differ even where versions are equal, as the twins
  // below need. The answer holds references into the parsed list, so that list must outlive it.
  auto versions = [](const std::vector<std::reference_wrapper<const vc::ChangelogEntry>>& kept) {
    std::vector<std::string> out;
    for (const auto& e : kept) out.push_back(e.get().date);
    return out;
  };
  auto entries = vc::parse_changelog(
      "## [1.10.8] - 2026-05-08\n## [1.10.7] - 2026-05-07\n## [1.10.6] - 2026-05-06\n## [1.10.5] "
      "- 2026-05-05\n");
  // Newest first in the file, oldest first in the answer; low excluded, high included.
  EXPECT_EQ(versions(vc::sections_between(entries, {1, 10, 5}, {1, 10, 7})),
            (std::vector<std::string>{"2026-05-06", "2026-05-07"}));
  // With low excluded, equal bounds leave nothing, and bounds in the wrong order give an empty
  // answer too, not an error.
  EXPECT_TRUE(vc::sections_between(entries, {1, 10, 7}, {1, 10, 7}).empty());
  EXPECT_TRUE(vc::sections_between(entries, {1, 10, 8}, {1, 10, 5}).empty());
  // Components compare as numbers.
  auto numeric = vc::parse_changelog("## [1.10.0] - 2026-01-10\n## [1.9.9] - 2026-01-09\n");
  // Compared as text, 1.10.0 would come before 1.9.0 and be left out; as numbers 10 is above 9, so
  // both entries are in range and 1.9.9 comes first.
  EXPECT_EQ(versions(vc::sections_between(numeric, {1, 9, 0}, {1, 10, 0})),
            (std::vector<std::string>{"2026-01-09", "2026-01-10"}));
  // Equal versions keep their order in the list.
  auto twins = vc::parse_changelog("## [1.0.1] - 2026-01-02\n## [1.0.1] - 2026-01-01\n");
  EXPECT_EQ(versions(vc::sections_between(twins, {1, 0, 0}, {1, 0, 1})),
            (std::vector<std::string>{"2026-01-02", "2026-01-01"}));
}

class Sentinel : public testenv::PerchHome {
 protected:
  // Built from the base class's home_path_, which is ready by then because a base is constructed
  // before the members of the derived class.
  std::filesystem::path file_ = home_path_ / "last-seen-version.json";
  // Gives the raw bytes, so the tests can check the exact text written without relying on
  // read_sentinel.
  std::string read_back() {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(Sentinel, ReadsOnlyAPlainVersionInAnObject) {
  // No sentinel has been written yet: a missing file reads as no version.
  EXPECT_EQ(vc::read_sentinel(), std::nullopt);
  // The whole file must be one valid JSON object. Text after it, a byte-order mark before it, or a
  // byte that is not UTF-8 in some other member voids it even when the version itself is good.
  // Further members and white space do no harm, and the version comes back as written, with its
  // leading zero.
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {R"({"version":"1.10.10"})", "1.10.10"},
      {" \n{\"version\" : \"01.2.3\", \"other\": 1}\n", "01.2.3"},
      {"not json", std::nullopt},
      {R"({"other":"x"})", std::nullopt},
      {R"({"version":""})", std::nullopt},
      {R"({"version":"1.10"})", std::nullopt},
      {R"({"version":"abc"})", std::nullopt},
      {R"({"version":"1.10.10-rc1"})", std::nullopt},
      {R"x({"version":"$(echo pwned)"})x", std::nullopt},
      {R"({"version":"1.10.10.10"})", std::nullopt},
      {R"({"version":11010})", std::nullopt},
      {R"(["1.10.10"])", std::nullopt},
      {R"({"version":"1.10.10"} x)", std::nullopt},
      {"\xEF\xBB\xBF{\"version\":\"1.10.10\"}", std::nullopt},
      {"{\"version\":\"1.10.10\",\"x\":\"\xFF\"}", std::nullopt},
  };
  for (const auto& [text, expected] : rows) {
    testenv::write_file(file_, text);
    EXPECT_EQ(vc::read_sentinel(), expected) << text;
  }
}

TEST_F(Sentinel, WriteIsWholeAndLeavesNoTemporary) {
  ASSERT_TRUE(vc::write_sentinel("1.10.10"));
  EXPECT_EQ(read_back(), R"({"version":"1.10.10"})");
  EXPECT_EQ(vc::read_sentinel(), "1.10.10");
  // This write finds a sentinel already there, so the search for leftovers covers replacing a file
  // as well as creating one.
  ASSERT_TRUE(vc::write_sentinel("1.2.3"));
  for (const auto& entry : std::filesystem::directory_iterator(home_path_)) {
    EXPECT_EQ(platform::file_name_utf8(entry.path()).find(".tmp"), std::string::npos)
        << entry.path();
  }
}

TEST_F(Sentinel, VersionRemindThroughTheBinary) {
  auto bad = kez({"version-remind", "not-a-version"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "error: <old version> must match X.Y.Z semver\n");
  EXPECT_FALSE(std::filesystem::exists(file_));

  auto good = kez({"version-remind", "1.10.9"});
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(good.out, "");
  EXPECT_EQ(good.err, "");
  EXPECT_EQ(read_back(), R"({"version":"1.10.9"})");

  // Only the shape is checked: a component past 32 bits is written and read.
  ASSERT_EQ(kez({"version-remind", "4294967296.0.0"}).status, 0);
  // read_sentinel returns text, not a triple, which is why a component that parse_semver_tuple
  // would refuse comes back unchanged.
  EXPECT_EQ(vc::read_sentinel(), "4294967296.0.0");

  // A bad version leaves the sentinel it finds as it was.
  EXPECT_EQ(kez({"version-remind", "1.2.3; rm -rf /"}).status, 1);
  EXPECT_EQ(read_back(), R"({"version":"4294967296.0.0"})");

  // The write failing: the home's sentinel name is taken by a folder.
  std::filesystem::remove(file_);
  // The child makes the folder non-empty, so neither a plain remove nor a rename over it can clear
  // the way for the write.
  std::filesystem::create_directories(file_ / "x");
  auto failed = kez({"version-remind", "1.2.3"});
  EXPECT_EQ(failed.status, 1);
  // rfind with position 0 matches only at the start. What follows the prefix is left open, since
  // the reason may differ between systems.
  EXPECT_EQ(failed.err.rfind("error: write sentinel: ", 0), 0U) << failed.err;

  EXPECT_NE(kez({"version-remind"}).status, 0);
}

TEST(CurrentVersion, IsThePackageVersionInARelease) {
  // The override counts only in a build without NDEBUG; with NDEBUG defined the same setting must
  // change nothing.
  testenv::ScopedEnv forced("ZUT_OVERRIDE_PKG_VERSION", "1.99.99");
#ifdef NDEBUG
  EXPECT_EQ(vc::current_version(), common::version::kVersion);
#else
  EXPECT_EQ(vc::current_version(), "1.99.99");
#endif
  // An empty override counts as none in both kinds of build.
  testenv::ScopedEnv empty("ZUT_OVERRIDE_PKG_VERSION", "");
  EXPECT_EQ(vc::current_version(), common::version::kVersion);
}

// The paragraphs of the instructions, between "  <instructions>\n" and
// "\n  </instructions>".
std::vector<std::string> paragraphs(const std::string& block) {
  // The block must contain both markers, as the positions found are used without a check.
  const std::string open = "  <instructions>\n";
  const auto from = block.find(open) + open.size();
  const auto to = block.find("\n  </instructions>");
  std::string text = block.substr(from, to - from);
  std::vector<std::string> out;
  // For "a\n\nb" the first gap is at 1, giving "a", and the search goes on at 3. No gap is found
  // there, so substr runs to the end, gives "b" and the loop stops. Text without a gap is one
  // paragraph.
  for (std::size_t at = 0;;) {
    const auto gap = text.find("\n\n", at);
    out.push_back(text.substr(at, gap - at));
    if (gap == std::string::npos) break;
    at = gap + 2;
  }
  return out;
}

TEST(ChangelogBlock, ResolvedWithDates) {
  const auto block =
      vc::build_block_reason("1.10.9", "1.10.10", "2026-05-15", "2026-05-16", 1, true);
  const std::string head =
      "<zut-version-changelog>\n  <old>1.10.9</old>\n  <new>1.10.10</new>\n  "
      "<old_date>2026-05-15</old_date>\n  <new_date>2026-05-16</new_date>\n  "
      "<step_count>1</step_count>\n  "
      "<changelog_path>$CLAUDE_PLUGIN_ROOT/CHANGELOG.md</changelog_path>\n  <instructions>\n";
  EXPECT_EQ(block.substr(0, head.size()), head);
  const std::string tail = "\n  </instructions>\n</zut-version-changelog>";
  EXPECT_EQ(block.substr(block.size() - tail.size()), tail);
  auto p = paragraphs(block);
  ASSERT_EQ(p.size(), 9U);
  // With both dates known the question quotes them and leaves out the step count; the next test
  // covers the other form.
  EXPECT_EQ(p[1],
            "Before invoking AskUserQuestion, write one short pre-question line that names the "
            "version transition (and dates if both <old_date> and <new_date> are non-empty), e.g. "
            "\"ZUT plugin updated v1.10.9 \u2192 v1.10.10. Print changelog?\" (released "
            "2026-05-15 \u2192 released 2026-05-16).");
  EXPECT_EQ(
      p[3].rfind(
          "  1. \"Yes, full changelog\" \u2014 On selection: read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md "
          "and print every H2 section where 1.10.9 < version <= 1.10.10, verbatim markdown.",
          0),
      0U);
  EXPECT_NE(p[4].find("H2 sections where 1.10.9 < version <= 1.10.10. Draw ONLY"),
            std::string::npos);
  EXPECT_EQ(p[5],
            "  3. \"Skip\" \u2014 On selection: take no action. Acknowledge briefly (\"OK, "
            "skipping.\") and continue with the user's prior intent.");
  for (const char* needle : {"Do NOT draw from", "### BTS", "\"Yes, full changelog\"",
                             "\"Yes, highlights only\"", "\"Skip\""}) {
    EXPECT_NE(block.find(needle), std::string::npos) << needle;
  }
  // Every placeholder must have been filled in. The carriage return is no placeholder: it is
  // listed to show that the text has plain newlines only.
  for (const char* placeholder :
       {"{old}", "{new}", "{step_count}", "{old_date}", "{new_date}", "{question}", "\r"}) {
    EXPECT_EQ(block.find(placeholder), std::string::npos) << placeholder;
  }
}

TEST(ChangelogBlock, DegradedCountsAndOrder) {
  const auto block =
      vc::build_block_reason("1.10.9", "1.10.10", std::nullopt, std::nullopt, 1, false);
  for (const char* needle :
       {"<old_date></old_date>", "<new_date></new_date>",
        "<changelog_path>NOT_RESOLVED</changelog_path>", "not available", "Do NOT attempt to read",
        "\"Yes, full changelog\"", "\"Yes, highlights only\"", "\"Skip\"",
        "\"ZUT plugin updated v1.10.9 \u2192 v1.10.10. Detailed changelog "
        "not available right now.\""}) {
    EXPECT_NE(block.find(needle), std::string::npos) << needle;
  }
  for (const char* absent : {"read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md", "{old}", "{new}"}) {
    EXPECT_EQ(block.find(absent), std::string::npos) << absent;
  }
  // The block without a changelog has as many paragraphs as the one with it, so the three choices
  // are still offered.
  EXPECT_EQ(paragraphs(block).size(), 9U);

  // Empty dates are treated like missing ones, and the question then gives the number of versions
  // in their place, even when it is 0.
  const auto none = vc::build_block_reason("1.0.0", "1.0.1", "", "", 0, true);
  EXPECT_NE(none.find("<step_count>0</step_count>"), std::string::npos);
  EXPECT_NE(none.find("(0 versions). Print changelog?\"."), std::string::npos);
  // One date is not enough for the "released" wording: the known date still fills its tag, but the
  // question falls back to the count.
  const auto five = vc::build_block_reason("1.10.5", "1.10.10", "a", "", 5, true);
  EXPECT_NE(five.find("<step_count>5</step_count>"), std::string::npos);
  EXPECT_NE(five.find("v1.10.10 (5 versions). Print changelog?\"."), std::string::npos);
  EXPECT_NE(five.find("<old_date>a</old_date>"), std::string::npos);
  EXPECT_EQ(five.find("(released"), std::string::npos);

  const auto order = vc::build_block_reason("1.0.0", "2.0.0", "a", "b", 2, true);
  // Starting from 0 works because the block opens with its outer tag, so even <old> lies further
  // in. find gives the first place of a tag, so later mentions in the instructions do not disturb
  // the order.
  std::size_t last = 0;
  for (const char* tag : {"<old>", "<new>", "<old_date>", "<new_date>", "<step_count>",
                          "<changelog_path>", "<instructions>"}) {
    const auto at = order.find(tag);
    ASSERT_NE(at, std::string::npos) << tag;
    EXPECT_GT(at, last) << tag;
    last = at;
  }
  // A value that looks like a placeholder stays as it is.
  const auto odd = vc::build_block_reason("{new}", "2.0.0", std::nullopt, std::nullopt, 1, false);
  // Filling in {old} first and then {new} over the result would turn this value into 2.0.0, so
  // inserted values must not be searched again.
  EXPECT_NE(odd.find("<old>{new}</old>"), std::string::npos);
  EXPECT_NE(odd.find("v{new} \u2192 v2.0.0"), std::string::npos);
}

}  // namespace
