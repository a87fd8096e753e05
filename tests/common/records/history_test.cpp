/*
 * Runs two in-place edits of a JSON history array through one table: adding or bumping a named
 * entry, and turning bare strings into records. The helpers wrap each library call in a closure of
 * the same shape, so a single loop can parse a case's starting text, apply the edit and compare
 * what is left. The comparison is on the compact text, which pins key order and element order as
 * well as values.
 */
#include "common/records/history.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace json = common::json;

// The result is unwrapped without a check, so the starting text of a case has to be valid JSON.
json::Json parsed(const std::string& text) { return json::parse(text).value(); }

struct EditCase {
  std::string label;
  std::string before;
  std::function<bool(json::Json&)> edit;  // the result of the edit, true for normalising
  std::string after;                      // compared as compact text: key order counts
  // Defaults to true so that a row states it just where an edit must report that it did nothing,
  // as for an object passed in place of an array.
  bool result = true;
};

std::function<bool(json::Json&)> append(std::string name, std::optional<std::string> branch,
                                        std::string now) {
  // Captures by copy, because the closure is stored in the table and called after the parameters
  // of this helper are gone.
  return [=](json::Json& h) { return common::history::append_history_entry(h, name, branch, now); };
}

std::function<bool(json::Json&)> normalize(std::string fallback) {
  return [=](json::Json& h) {
    common::history::normalize_legacy_strings_to_objects(h, fallback);
    // The normaliser's outcome is judged by the text alone; this constant lets it share the table
    // with append.
    return true;
  };
}

TEST(HistoryArrays, EditTable) {
  // In the bump rows first_seen stays T0 while last_seen moves on, and a key already present keeps
  // its position. In the normalising rows a record wins over bare strings of its name: "beta", a
  // beta record and "beta" leave the one record, still dated T and not the fallback F.
  const std::vector<EditCase> cases = {
      {"new entry with branch", "[]", append("alpha", "main", "T"),
       R"([{"name":"alpha","branch":"main","first_seen":"T","last_seen":"T"}])"},
      {"new entry without branch has no branch key", "[]", append("host-a", std::nullopt, "T"),
       R"([{"name":"host-a","first_seen":"T","last_seen":"T"}])"},
      {"bump without branch adds none",
       R"([{"name":"host-a","first_seen":"T0","last_seen":"T0"}])",
       append("host-a", std::nullopt, "T2"),
       R"([{"name":"host-a","first_seen":"T0","last_seen":"T2"}])"},
      {"bump changes branch in place",
       R"([{"name":"alpha","branch":"main","first_seen":"T0","last_seen":"T0"}])",
       append("alpha", "dev", "T1"),
       R"([{"name":"alpha","branch":"dev","first_seen":"T0","last_seen":"T1"}])"},
      {"bump appends a missing branch after last_seen",
       R"([{"name":"alpha","first_seen":"T0","last_seen":"T0"}])", append("alpha", "dev", "T1"),
       R"([{"name":"alpha","first_seen":"T0","last_seen":"T1","branch":"dev"}])"},
      {"bump keeps foreign keys and appends a missing last_seen",
       R"([{"x":1,"name":"alpha","first_seen":"T0"}])", append("alpha", std::nullopt, "T1"),
       R"([{"x":1,"name":"alpha","first_seen":"T0","last_seen":"T1"}])"},
      {"only the first of two equal names is bumped",
       R"([{"name":"a","last_seen":"T0"},{"name":"a","last_seen":"T0"}])",
       append("a", std::nullopt, "T1"), R"([{"name":"a","last_seen":"T1"},{"name":"a","last_seen":"T0"}])"},
      {"bare strings and odd entries never match",
       R"(["alpha",3,null,{"name":7}])", append("alpha", std::nullopt, "T"),
       R"(["alpha",3,null,{"name":7},{"name":"alpha","first_seen":"T","last_seen":"T"}])"},
      {"names compare case and all", R"([{"name":"Alpha","last_seen":"T0"}])",
       append("alpha", std::nullopt, "T"),
       R"([{"name":"Alpha","last_seen":"T0"},{"name":"alpha","first_seen":"T","last_seen":"T"}])"},
      {"not an array is left alone", R"({"name":"alpha"})", append("alpha", "main", "T"),
       R"({"name":"alpha"})", false},

      {"bare string converted in place, record kept",
       R"(["alpha",{"name":"beta","branch":"main","first_seen":"T","last_seen":"T"}])",
       normalize("F"),
       R"([{"name":"alpha","branch":"","first_seen":"F","last_seen":"F"},)"
       R"({"name":"beta","branch":"main","first_seen":"T","last_seen":"T"}])"},
      {"normalising again changes nothing",
       R"([{"name":"alpha","branch":"","first_seen":"F","last_seen":"F"}])", normalize("G"),
       R"([{"name":"alpha","branch":"","first_seen":"F","last_seen":"F"}])"},
      {"repeated bare strings become one record at the first place",
       R"(["alpha",{"name":"z","last_seen":"T"},"alpha"])", normalize("F"),
       R"([{"name":"alpha","branch":"","first_seen":"F","last_seen":"F"},{"name":"z","last_seen":"T"}])"},
      {"a bare string beside a record of its name goes, before or after",
       R"(["beta",{"name":"beta","last_seen":"T"},"beta"])", normalize("F"),
       R"([{"name":"beta","last_seen":"T"}])"},
      {"records of equal names and other entries stay",
       R"([1,{"name":"a"},{"name":"a"},{"other":"x"}])", normalize("F"),
       R"([1,{"name":"a"},{"name":"a"},{"other":"x"}])"},
  };
  for (const auto& c : cases) {
    // Parsed anew for each case, since the edit changes h itself; the dump below must therefore
    // come after the edit.
    json::Json h = parsed(c.before);
    EXPECT_EQ(c.edit(h), c.result) << c.label;
    EXPECT_EQ(json::dump_compact(h), c.after) << c.label;
  }
}

}  // namespace
