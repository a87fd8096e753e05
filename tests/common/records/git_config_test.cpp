/*
 * Checks the parsing of git configuration text by flattening the entries into one line and
 * comparing it with the expected line, where a fault refuses the whole text.
 */
#include "common/records/git_config.hpp"

#include <gtest/gtest.h>

namespace {

namespace cfg = common::git_config;

// A key without an equals sign prints bare, while one with nothing after it prints empty brackets:
// "Bare" gives core.bare; and "k=" gives .k=<>;
std::string flat(const std::optional<std::vector<cfg::Entry>>& entries) {
  if (!entries) return "(refused)";
  std::string out;
  for (const auto& e : *entries) {
    out += e.section;
    if (!e.subsection.empty()) out += "[" + e.subsection + "]";
    out += "." + e.name + (e.value ? "=<" + *e.value + ">" : "") + ";";
  }
  return out;
}

TEST(GitConfig, ReadsTheFileAsGitDoes) {
  struct Row {
    const char* text;
    const char* entries;
  };
  // Section and key names come out in lower case. A quoted subsection keeps its case, as Origin
  // does, but the dotted form [a.B] gives b.
  const Row rows[] = {
      {"[core]\n\tbare = false\n\trepositoryformatversion = 0\n",
       "core.bare=<false>;core.repositoryformatversion=<0>;"},
      {"\xEF\xBB\xBF[Core] Bare\n", "core.bare;"},
      {"[remote \"Origin\"]\n url = x # comment\n", "remote[Origin].url=<x>;"},
      {"[a.B]\nk=v\n", "a[b].k=<v>;"},
      {"[s]\nk = \"  quoted ; # \"  tail  \n", "s.k=<  quoted ; #   tail>;"},
      {"[s]\nk = one\\\n two\n", "s.k=<one two>;"},
      {"[s]\nk = a\\tb\\n\\\\\\\"\n", "s.k=<a\tb\n\\\">;"},
      {"; comment\n# another\n[s]\r\nk = v\r\n", "s.k=<v>;"},
      {"[s \"with \\\"quote\\\"\"]\nk=\n", "s[with \"quote\"].k=<>;"},
      {"k = v\n", "(refused)"},
      {"[s]\nk = \"open\n", "(refused)"},
      {"[s]\nk = bad \\q escape\n", "(refused)"},
      {"[s\n", "(refused)"},
      {"[ \"sub\"]\nk = v\n", "(refused)"},
      {"[s]\n1k = v\n", "(refused)"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(flat(cfg::parse(row.text)), row.entries) << row.text;
  }
}

TEST(GitConfig, Booleans) {
  // A key without a value counts as true, unlike one whose value is empty.
  EXPECT_EQ(cfg::parse_bool(std::nullopt), true);
  // Numbers count by being zero or not, with unit suffixes allowed: 2k is 2048 and true, while 1x
  // is refused.
  for (const char* yes : {"true", "Yes", "ON", "1", "-3", "2k"})
    EXPECT_EQ(cfg::parse_bool(yes), true) << yes;
  for (const char* no : {"false", "no", "Off", "", "0", "000"})
    EXPECT_EQ(cfg::parse_bool(no), false) << no;
  for (const char* bad : {"maybe", "1x", "-"}) EXPECT_EQ(cfg::parse_bool(bad), std::nullopt) << bad;
}

}  // namespace
