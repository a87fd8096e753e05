#include "common/base/text_file.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;

TEST(TextFile, ReadsWholeTextAndKeepsTheErrorKind) {
  testenv::TempDir tmp;
  std::ofstream(tmp.path() / "ok", std::ios::binary) << "line one\nzwei \xc3\xa9\n";
  auto ok = common::text_file::read_text_file(tmp.path() / "ok");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "line one\nzwei \xc3\xa9\n");

  std::ofstream(tmp.path() / "empty");
  EXPECT_EQ(common::text_file::read_text_file(tmp.path() / "empty").value_or("x"), "");

  auto missing = common::text_file::read_text_file(tmp.path() / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  std::ofstream(tmp.path() / "bad", std::ios::binary) << "a\xff" "b";
  auto bad = common::text_file::read_text_file(tmp.path() / "bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), std::errc::illegal_byte_sequence);

  fs::create_directory(tmp.path() / "dir");
  auto dir = common::text_file::read_text_file(tmp.path() / "dir");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error(), std::errc::is_a_directory);
}

}  // namespace
