#include "common/msg/session_cache.hpp"

#include <gtest/gtest.h>

#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace sc = common::session_cache;
using sc::Entry;

TEST(SessionCache, ParseKeepsWellFormedLinesOnly) {
  struct Case {
    std::string text;
    std::vector<Entry> expected;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"42 alpha\n7 beta/nested/beta-w1\n", {{42, "alpha"}, {7, "beta/nested/beta-w1"}}},
      {"42 alpha", {{42, "alpha"}}},  // no final line break
      {"42 my perch\n", {{42, "my perch"}}},  // the folder is the rest of the line
      // Lines that name no perch folder, or no owner, are dropped one by one.
      {"42 ..\n43 .\n44 \n45 /etc\n46 a/../b\n47 a/nested/..\n48 a/other/b\n49 a/nested/b/c\n"
       "50 a\\b\n51 alpha\n",
       {{51, "alpha"}}},
      {"x alpha\n-1 alpha\n+1 alpha\n4294967296 alpha\n 1 alpha\n1x alpha\nalpha\n2 ok\n",
       {{2, "ok"}}},
      {"4294967295 top\n", {{4294967295u, "top"}}},
      {std::string("3 a\0b\n4 c\n", 10), {{4, "c"}}},
      // The answer "no perch", with the signal it holds for.
      {"42 /none 1797-12\n7 beta\n", {{42, "", "1797-12"}, {7, "beta"}}},
      {"42 /none \n43 /none a b\n44 /none\n45 /nonesuch\n46 /none x\ty\n47 /none z\n",
       {{47, "", "z"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(sc::parse(c.text), c.expected) << c.text;
}

TEST(SessionCache, FormatWritesWhatParseReads) {
  const std::vector<Entry> entries = {{42, "alpha"}, {7, "", "1797-12"}, {8, "top/nested/x"}};
  EXPECT_EQ(sc::format(entries), "42 alpha\n7 /none 1797-12\n8 top/nested/x\n");
  EXPECT_EQ(sc::parse(sc::format(entries)), entries);
  // A signal that would not stand on one line as one word is not written.
  EXPECT_EQ(sc::format({{1, "", ""}, {2, "", "a b"}, {3, "", "a\nb"}, {4, "b"}}), "4 b\n");
}

// Session answers share the file with the owner answers, in one line form of
// their own that no owner line can be taken for.
TEST(SessionCache, SessionAnswersShareTheFile) {
  const std::string uuid = "6f1d2c1e-3b7a-4c55-9d7e-0a1b2c3d4e5f";
  const std::vector<Entry> entries = {
      {42, "alpha"}, {0, "beta", "", uuid}, {7, "", "1797-12"}, {0, "top/nested/x", "", "s1"}};
  const std::string text = sc::format(entries);
  EXPECT_EQ(text,
            "42 alpha\nsession=" + uuid + " beta\n7 /none 1797-12\nsession=s1 top/nested/x\n");
  EXPECT_EQ(sc::parse(text), entries);
  // No "no perch" form, no blank in the id, a perch folder only.
  EXPECT_EQ(sc::format({{0, "", "sig", "s1"}, {0, "a", "", "a b"}, {0, "../x", "", "s2"}}), "");
  const std::vector<Entry> parsed =
      sc::parse("session= alpha\nsession=s1 ..\nsession=s1 /none x\nsession=s1\nsession=s2 b\n");
  EXPECT_EQ(parsed, (std::vector<Entry>{{0, "b", "", "s2"}}));
}

TEST(SessionCache, WriteKeepsTheNewestAndReadsBack) {
  testenv::TempDir tmp;
  const fs::path file = tmp.path() / ".session-cache";
  EXPECT_TRUE(sc::read(file).empty());

  std::vector<Entry> many;
  for (platform::Pid i = 0; i < sc::kMaxEntries + 5; ++i) {
    std::string folder = "p";
    folder += std::to_string(i);
    many.push_back({i, std::move(folder)});
  }
  sc::write(file, many);
  const auto back = sc::read(file);
  ASSERT_EQ(back.size(), sc::kMaxEntries);
  EXPECT_EQ(back.front(), many[5]);
  EXPECT_EQ(back.back(), many.back());
  if (testenv::kPosixModes) {
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }

  // A missing folder is no error worth telling anyone about.
  sc::write(tmp.path() / "gone" / ".session-cache", many);
}

TEST(SessionCache, FolderTextOfThePerchShapesOnly) {
  const fs::path k = "/home/u/zut/kezery";
  EXPECT_EQ(sc::folder_text(k, k / "alpha"), "alpha");
  EXPECT_EQ(sc::folder_text(k, k / "alpha" / "nested" / "alpha-w1"), "alpha/nested/alpha-w1");
  EXPECT_EQ(sc::folder_text(k, k), std::nullopt);
  EXPECT_EQ(sc::folder_text(k, "/elsewhere/alpha"), std::nullopt);
  EXPECT_EQ(sc::folder_text(k, k / "a" / "b"), std::nullopt);
  EXPECT_EQ(sc::folder_text(k, k / "line\nbreak"), std::nullopt);
}

}  // namespace
