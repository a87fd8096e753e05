#include "common/home/list_filter.hpp"
#include "common/home/project_history.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
namespace lf = common::list_filter;

const fs::path K = "/home/u/zut/kezery";

lf::ListRow row(const std::string& id, const fs::path& path) {
  lf::ListRow r;
  r.id = id;
  r.path = path;
  return r;
}
lf::ListRow flat(const std::string& id) { return row(id, K / id); }
lf::ListRow nested(const std::string& parent, const std::string& id) {
  return row(id, K / parent / "nested" / id);
}

std::vector<std::string> ids(const std::vector<lf::ListRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}
std::vector<std::string> group_ids(const lf::GroupedPerches& g) {
  std::vector<std::string> out;
  for (const auto& group : g.groups) out.push_back(group.row.id);
  return out;
}
using Ids = std::vector<std::string>;

TEST(ListFilter, IsNestedPerch) {
  EXPECT_TRUE(lf::is_nested_perch(K / "x" / "nested" / "x-psyche"));
  EXPECT_FALSE(lf::is_nested_perch(K / "x"));
  EXPECT_FALSE(lf::is_nested_perch(K / "x" / "other" / "y"));
  EXPECT_FALSE(lf::is_nested_perch(K / "x" / "Nested" / "y"));
  EXPECT_FALSE(lf::is_nested_perch("x"));
  EXPECT_TRUE(lf::is_nested_perch(fs::path("nested") / "y"));
}

TEST(ListFilter, EmptyRowsGiveNothing) {
  auto g = lf::group_by_parent({});
  EXPECT_TRUE(g.groups.empty());
  EXPECT_TRUE(g.orphans.empty());
}

TEST(ListFilter, ChildrenJoinTheirSelfInInputOrder) {
  auto g = lf::group_by_parent({flat("a"), nested("a", "a-psyche"), nested("a", "a-w1"),
                                nested("a", "a-w2"), flat("b"), nested("b", "b-psyche")});
  ASSERT_EQ(group_ids(g), (Ids{"a", "b"}));
  EXPECT_EQ(ids(g.groups[0].children), (Ids{"a-psyche", "a-w1", "a-w2"}));
  EXPECT_EQ(ids(g.groups[1].children), (Ids{"b-psyche"}));
  EXPECT_TRUE(g.orphans.empty());
}

TEST(ListFilter, ChildBeforeItsSelfStillFindsIt) {
  auto g = lf::group_by_parent({nested("x", "x-w1"), flat("x"), nested("x", "x-psyche")});
  ASSERT_EQ(group_ids(g), (Ids{"x"}));
  EXPECT_EQ(ids(g.groups[0].children), (Ids{"x-w1", "x-psyche"}));
}

TEST(ListFilter, NestedRowsWithoutTheirSelfAreOrphans) {
  std::string bad = "g\xff";
  auto g = lf::group_by_parent({flat("a"), nested("g", "g-psyche"), row("n", fs::path("nested") / "n"),
                                nested(bad, "bad-w1"), flat("x-psyche")});
  EXPECT_EQ(group_ids(g), (Ids{"a", "x-psyche"}));
  EXPECT_TRUE(g.groups[0].children.empty());
  EXPECT_EQ(ids(g.orphans), (Ids{"g-psyche", "n", "bad-w1"}));
}

TEST(ListFilter, ParentIsMatchedByIdExactlyAndTheLaterTwinWins) {
  auto g = lf::group_by_parent(
      {flat("a"), row("a", K / "elsewhere"), flat("A"), nested("a", "a-w1"), nested("B", "B-w1")});
  ASSERT_EQ(group_ids(g), (Ids{"a", "a", "A"}));
  EXPECT_TRUE(g.groups[0].children.empty());
  EXPECT_EQ(ids(g.groups[1].children), (Ids{"a-w1"}));
  EXPECT_EQ(ids(g.orphans), (Ids{"B-w1"}));
}

TEST(ListFilter, ModesFromFlags) {
  struct Case {
    bool all, offline;
    lf::ListMode mode;
    bool shows_online, shows_offline;
  };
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
  auto info = common::types::InfoJson::from_json(
      R"({"kez_id":"a","started":"t0","mode":"live","pid":1,"session_id":"","state":"live",)"
      R"("project_history":["repo-a",{"name":"repo-b","branch":"main","first_seen":"t1",)"
      R"("last_seen":"t2"}]})");
  ASSERT_TRUE(info) << info.error();
  struct Case {
    std::vector<std::string> names;
    bool match;
  };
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
