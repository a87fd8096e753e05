#include "kez/poll_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kez::poll_support::DropEntry;
using kez::poll_support::EmittedSet;

void touch(const fs::path& p, const std::string& text = "") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class DropFiles : public testing::Test {
 protected:
  testenv::TempDir tmp_;
  fs::path proj_ = tmp_.path() / "proj";
  fs::path claude_ = proj_ / ".claude";
  std::string canon(const std::string& name) {
    return fs::canonical(claude_ / name).string();
  }
};

TEST_F(DropFiles, MissingClaudeFolderGivesNothing) {
  fs::create_directories(proj_);
  EXPECT_TRUE(kez::poll_support::scan_drop_files(proj_, "alpha").empty());
  EXPECT_TRUE(kez::poll_support::scan_drop_files(tmp_.path() / "absent", "alpha").empty());
}

TEST_F(DropFiles, FindsCommuneThenSignoffOfThisIdOnly) {
  touch(claude_ / "alpha-signoff.md", "bye");
  touch(claude_ / "alpha-commune.md");  // empty counts too
  touch(claude_ / "beta-commune.md", "other agent");
  touch(claude_ / "alpha-other.md", "other kind");
  auto found = kez::poll_support::scan_drop_files(proj_, "alpha");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (DropEntry{"commune", canon("alpha-commune.md")}));
  EXPECT_EQ(found[1], (DropEntry{"signoff", canon("alpha-signoff.md")}));
  for (const auto& e : found) {
    EXPECT_EQ(e.path.find('\\'), std::string::npos);
    EXPECT_NE(e.path.find("/.claude/"), std::string::npos);
    EXPECT_TRUE(e.path.ends_with("/.claude/alpha-" + e.kind + ".md")) << e.path;
    EXPECT_TRUE(fs::path(e.path).is_absolute());
  }

  fs::remove(claude_ / "alpha-commune.md");
  found = kez::poll_support::scan_drop_files(proj_, "alpha");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, "signoff");
}

TEST_F(DropFiles, PathIsCanonicalWhenScannedThroughALinkOrRelativeFolder) {
  touch(claude_ / "alpha-commune.md");
  fs::create_directory_symlink(proj_, tmp_.path() / "link");
  auto via_link = kez::poll_support::scan_drop_files(tmp_.path() / "link", "alpha");
  ASSERT_EQ(via_link.size(), 1u);
  EXPECT_EQ(via_link[0].path, canon("alpha-commune.md"));

  testenv::ScopedCwd cwd(proj_);
  auto relative = kez::poll_support::scan_drop_files(".", "alpha");
  ASSERT_EQ(relative.size(), 1u);
  EXPECT_EQ(relative[0].path, canon("alpha-commune.md"));
}

TEST_F(DropFiles, DanglingLinkHasNoMetadataAndIsSkipped) {
  fs::create_directories(claude_);
  fs::create_symlink(tmp_.path() / "nowhere.md", claude_ / "alpha-commune.md");
  EXPECT_TRUE(kez::poll_support::scan_drop_files(proj_, "alpha").empty());
}

TEST(DedupeDrops, AnnouncesEachFileOnceWhileItStays) {
  const DropEntry commune{"commune", "C:/x/.claude/alpha-commune.md"};
  const DropEntry signoff{"signoff", "C:/x/.claude/alpha-signoff.md"};
  EmittedSet emitted;
  EXPECT_EQ(kez::poll_support::dedupe_drops(emitted, {commune, signoff}),
            (std::vector<DropEntry>{commune, signoff}));
  EXPECT_EQ(emitted, (EmittedSet{commune.path, signoff.path}));
  // Both still there: nothing new; one gone: forgotten, the other kept.
  EXPECT_TRUE(kez::poll_support::dedupe_drops(emitted, {commune, signoff}).empty());
  EXPECT_TRUE(kez::poll_support::dedupe_drops(emitted, {signoff}).empty());
  EXPECT_EQ(emitted, (EmittedSet{signoff.path}));
}

TEST(DedupeDrops, FileThatComesBackIsAnnouncedAgain) {
  const DropEntry commune{"commune", "/p/.claude/alpha-commune.md"};
  EmittedSet emitted;
  EXPECT_EQ(kez::poll_support::dedupe_drops(emitted, {commune}).size(), 1u);
  EXPECT_TRUE(kez::poll_support::dedupe_drops(emitted, {}).empty());
  EXPECT_TRUE(emitted.empty());
  EXPECT_EQ(kez::poll_support::dedupe_drops(emitted, {commune}),
            std::vector<DropEntry>{commune});
  EXPECT_TRUE(kez::poll_support::dedupe_drops(emitted, {commune}).empty());
  EXPECT_EQ(emitted, EmittedSet{commune.path});
}

TEST(LoopDeadline, EarlierOfBaseAndNextAlarm) {
  using kez::poll_support::compute_loop_deadline_at;
  const auto now = std::chrono::steady_clock::now();
  const std::int64_t wall = 1'700'000'000;
  const auto max = kez::poll_support::Deadline::max();
  struct Case {
    std::uint64_t base_ms;
    std::optional<std::int64_t> alarm;
    kez::poll_support::Deadline expected;
  };
  const Case cases[] = {
      {1000, std::nullopt, now + 1000ms},
      {500, wall + 2, now + 500ms},      // alarm later than the base
      {5000, wall + 2, now + 2s},        // alarm first
      {5000, wall, now},                 // due now: no wait
      {5000, wall - 3600, now},          // overdue: no wait
      {0, wall + 10, now},
      {UINT64_MAX, std::nullopt, max},   // saturates instead of wrapping
      {UINT64_MAX, INT64_MAX, max},
      {UINT64_MAX, wall + 60, now + 60s},
      {250, INT64_MIN, now},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute_loop_deadline_at(c.base_ms, c.alarm, now, wall), c.expected)
        << c.base_ms << " " << (c.alarm ? std::to_string(*c.alarm) : "none");
  }
}

TEST(LoopDeadline, ReadsTheClocks) {
  const auto before = std::chrono::steady_clock::now();
  const auto d = kez::poll_support::compute_loop_deadline(1000, std::nullopt);
  const auto after = std::chrono::steady_clock::now();
  EXPECT_GE(d, before + 1000ms);
  EXPECT_LE(d, after + 1000ms);
  // An alarm due now ends the wait at once.
  const auto now_wall = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  const auto due_now = kez::poll_support::compute_loop_deadline(5000, now_wall);
  EXPECT_LE(due_now, std::chrono::steady_clock::now());
}

TEST(ArgvRewrite, PollIdListenAndOneMode) {
  using kez::poll_support::argv_rewrite;
  using V = std::vector<std::string>;
  EXPECT_EQ(argv_rewrite("scratch", false, false), (V{"poll", "scratch", "listen"}));
  EXPECT_EQ(argv_rewrite("scratch", true, false), (V{"poll", "scratch", "listen", "--live"}));
  EXPECT_EQ(argv_rewrite("scratch", false, true), (V{"poll", "scratch", "listen", "--psyche"}));
  EXPECT_EQ(argv_rewrite("scratch", true, true), (V{"poll", "scratch", "listen", "--psyche"}));
}

TEST(HandoffChild, PresenceOfTheVariableWhateverItsValue) {
  {
    testenv::ScopedEnv unset("KEZ_HANDOFF_CHILD", std::nullopt);
    EXPECT_FALSE(kez::poll_support::is_handoff_child());
  }
  for (const char* value : {"", "0", "1"}) {
    testenv::ScopedEnv set("KEZ_HANDOFF_CHILD", value);
    EXPECT_TRUE(kez::poll_support::is_handoff_child()) << value;
  }
}

}  // namespace
