/*
 * Checks how listing rows are grouped under their parents, which rows a list mode shows, and how a
 * record's project history is matched against repository names. Grouping works on positions: the
 * result holds indexes into the input rows, so the helper keeps rows and groups together and turns
 * indexes back into names for comparison. The mode and history tests are tables of inputs with the
 * expected answers and use no files.
 */
#include "common/home/list_filter.hpp"
#include "common/home/project_history.hpp"

#include <gtest/gtest.h>

namespace {

namespace lf = common::list_filter;

// An empty parent marks a row that stands on its own and becomes a group, whatever its name looks
// like.
lf::RowPlace flat(std::string_view id) { return {id, {}}; }
lf::RowPlace nested(std::string_view parent, std::string_view id) { return {id, parent}; }

// The groups of `rows`, kept with them: the groups name rows by position.
struct Grouped {
  std::vector<lf::RowPlace> rows;
  lf::GroupedPerches g;
  // Members are set up in the order they are declared, so the rows are already moved into place
  // when the grouping reads them. Swapping the two declarations would group an empty, not yet
  // built list.
  explicit Grouped(std::vector<lf::RowPlace> given)
      : rows(std::move(given)), g(lf::group_by_parent(rows)) {}
  std::vector<std::string> ids(const std::vector<std::size_t>& at) const {
    std::vector<std::string> out;
    for (std::size_t i : at) out.emplace_back(rows[i].name);
    return out;
  }
  std::vector<std::string> group_ids() const {
    std::vector<std::string> out;
    for (const auto& group : g.groups) out.emplace_back(rows[group.row].name);
    return out;
  }
  // The argument counts groups, not rows: with a child in row 0 and its parent in row 1, that
  // parent is still group 0.
  std::vector<std::string> children(std::size_t group) const {
    return ids(g.groups[group].children);
  }
};
using Ids = std::vector<std::string>;

TEST(ListFilter, EmptyRowsGiveNothing) {
  Grouped r({});
  EXPECT_TRUE(r.g.groups.empty());
  EXPECT_TRUE(r.g.orphans.empty());
}

TEST(ListFilter, ChildrenJoinTheirSelfInInputOrder) {
  Grouped r({flat("a"), nested("a", "a-psyche"), nested("a", "a-w1"), nested("a", "a-w2"),
             flat("b"), nested("b", "b-psyche")});
  ASSERT_EQ(r.group_ids(), (Ids{"a", "b"}));
  EXPECT_EQ(r.children(0), (Ids{"a-psyche", "a-w1", "a-w2"}));
  EXPECT_EQ(r.children(1), (Ids{"b-psyche"}));
  EXPECT_TRUE(r.g.orphans.empty());
}

TEST(ListFilter, ChildBeforeItsSelfStillFindsIt) {
  // The child comes before its parent, so a single pass that attaches children only to parents
  // already seen would make it an orphan. Children still keep input order, rows 0 and 2.
  Grouped r({nested("x", "x-w1"), flat("x"), nested("x", "x-psyche")});
  ASSERT_EQ(r.group_ids(), (Ids{"x"}));
  EXPECT_EQ(r.children(0), (Ids{"x-w1", "x-psyche"}));
}

TEST(ListFilter, NestedRowsWithoutTheirSelfAreOrphans) {
  // Parents are matched by the whole id, so "ab" does not fall to "a". The last row looks like a
  // psyche but names no parent, so it forms a group of its own.
  Grouped r({flat("a"), nested("g", "g-psyche"), nested("ab", "ab-w1"), flat("x-psyche")});
  EXPECT_EQ(r.group_ids(), (Ids{"a", "x-psyche"}));
  EXPECT_TRUE(r.g.groups[0].children.empty());
  EXPECT_EQ(r.ids(r.g.orphans), (Ids{"g-psyche", "ab-w1"}));
}

TEST(ListFilter, ParentIsMatchedByIdExactlyAndTheLaterTwinWins) {
  // The id "a" stands in rows 0 and 2. Both become groups, but the child goes to the later one and
  // the first stays childless. "B" differs from "b" by case, so its child is an orphan.
  Grouped r({flat("a"), flat("b"), flat("a"), flat("A"), nested("a", "a-w1"), nested("B", "B-w1"),
             nested("b", "b-w1")});
  ASSERT_EQ(r.group_ids(), (Ids{"a", "b", "a", "A"}));
  EXPECT_TRUE(r.g.groups[0].children.empty());
  EXPECT_EQ(r.children(1), (Ids{"b-w1"}));
  EXPECT_EQ(r.children(2), (Ids{"a-w1"}));
  EXPECT_EQ(r.ids(r.g.orphans), (Ids{"B-w1"}));
}

TEST(ListFilter, ModesFromFlags) {
  struct Case {
    bool all, offline;
    lf::ListMode mode;
    bool shows_online, shows_offline;
  };
  // With no flag set the list shows online perches only; offline is a filter of its own and hides
  // the online ones.
  for (const auto& c : std::vector<Case>{{false, false, lf::ListMode::Online, true, false},
                                         {true, false, lf::ListMode::All, true, true},
                                         {false, true, lf::ListMode::Offline, false, true}}) {
    auto mode = lf::list_mode(c.all, c.offline);
    EXPECT_EQ(mode, c.mode);
    EXPECT_EQ(lf::shows(mode, true), c.shows_online);
    EXPECT_EQ(lf::shows(mode, false), c.shows_offline);
  }
}

TEST(ListFilter, RepoOverlapCountsBareNamesAndEntries) {
  // The history mixes both accepted forms, a bare name and an entry with dates, so one record
  // tests both.
  auto info = common::types::InfoJson::from_json(
      R"({"kez_id":"a","started":"t0","mode":"live","pid":1,"session_id":"","state":"live",)"
      R"("project_history":["repo-a",{"name":"repo-b","branch":"main","first_seen":"t1",)"
      R"("last_seen":"t2"}]})");
  // Stops the test here on a parse failure, since the loop below dereferences the result.
  ASSERT_TRUE(info) << info.error();
  struct Case {
    std::vector<std::string> names;
    bool match;
  };
  // One hit among the names is enough, case counts, and an empty list of names matches nothing
  // rather than everything.
  for (const auto& c : std::vector<Case>{{{"repo-a"}, true},
                                         {{"miss", "repo-b"}, true},
                                         {{"miss", "also-miss"}, false},
                                         {{"Repo-A"}, false},
                                         {{}, false}}) {
    EXPECT_EQ(common::project_history::info_has_any_repo_history(*info, c.names), c.match)
        << c.names.size();
  }
  EXPECT_FALSE(
      common::project_history::info_has_any_repo_history(common::types::InfoJson{}, {"repo-a"}));
}

}  // namespace
