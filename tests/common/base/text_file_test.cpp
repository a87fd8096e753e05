#include "common/base/text_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;

TEST(TextFile, ReadsWholeTextAndKeepsTheErrorKind) {
  testenv::TempDir tmp;
  std::ofstream(tmp.path() / "ok", std::ios::binary) << "line one\nzwei \xc3\xa9\n";
  auto ok = common::text_file::read_record_file(tmp.path() / "ok");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "line one\nzwei \xc3\xa9\n");

  std::ofstream(tmp.path() / "empty");
  EXPECT_EQ(common::text_file::read_record_file(tmp.path() / "empty").value_or("x"), "");

  auto missing = common::text_file::read_record_file(tmp.path() / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  std::ofstream(tmp.path() / "bad", std::ios::binary) << "a\xff"
                                                         "b";
  auto bad = common::text_file::read_record_file(tmp.path() / "bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), std::errc::illegal_byte_sequence);

  fs::create_directory(tmp.path() / "dir");
  auto dir = common::text_file::read_record_file(tmp.path() / "dir");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error(), std::errc::is_a_directory);
}

}  // namespace

namespace {

namespace tf = common::text_file;

// Every kind of file the tool reads has its rule, once; the rule of each is
// the one the readers get.
TEST(ReadRules, EveryKindHasOneRule) {
  std::set<tf::FileKind> seen;
  for (const auto& rule : tf::kReadRules) {
    EXPECT_TRUE(seen.insert(rule.kind).second) << rule.name;
    EXPECT_EQ(&tf::rule_of(rule.kind), &rule) << rule.name;
    EXPECT_GT(rule.max_bytes, 0u) << rule.name;
    // None so large that reading one whole costs more than a few hundred
    // megabytes, with what is built from it.
    EXPECT_LE(rule.max_bytes, std::uint64_t{128} << 20) << rule.name;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(tf::FileKind::MessageFile) + 1);
}

// Each kind of file at its bound plus one byte (sparse: it costs the disk
// nothing) is refused without being read, and a link in its place is
// refused where the rule says so and followed where it does not.
TEST(ReadRules, EachKindPastItsBoundAndALinkInItsPlace) {
  testenv::TempDir tmp;
  const fs::path target = tmp.path() / "target";
  std::ofstream(target, std::ios::binary) << "the words";
  for (const auto& rule : tf::kReadRules) {
    SCOPED_TRACE(std::string(rule.name));
    const fs::path file = tmp.path() / "file";
    std::ofstream(file, std::ios::binary) << "x";
    fs::resize_file(file, rule.max_bytes + 1);
    auto longer = tf::read_text_file(file, rule.kind);
    ASSERT_FALSE(longer);
    EXPECT_EQ(longer.error(), std::errc::file_too_large);
    auto bytes = tf::read_bytes(file, rule.kind);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), std::errc::file_too_large);
    // A small file's bound is tried at its very size too.
    if (rule.max_bytes <= (std::uint64_t{4} << 20)) {
      fs::resize_file(file, rule.max_bytes);
      auto at_bound = tf::read_bytes(file, rule.kind);
      ASSERT_TRUE(at_bound) << at_bound.error().message();
      EXPECT_EQ(at_bound->size(), rule.max_bytes);
    }
    fs::remove(file);
#ifndef _WIN32
    fs::create_symlink(target, file);
    auto linked = tf::read_text_file(file, rule.kind);
    if (rule.links == tf::Links::Refused) {
      ASSERT_FALSE(linked);
      EXPECT_EQ(linked.error(), std::errc::too_many_symbolic_link_levels);
    } else {
      ASSERT_TRUE(linked) << linked.error().message();
      EXPECT_EQ(*linked, "the words");
    }
    fs::remove(file);
    // A pipe in place of a file of the tool's own is refused at once; one a
    // user names is read.
    if (rule.source == tf::TextSource::OwnFile) {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
      auto piped = tf::read_text_file(file, rule.kind);
      ASSERT_FALSE(piped);
      EXPECT_EQ(piped.error(), std::errc::invalid_argument);
      fs::remove(file);
    }
#endif
  }
}

}  // namespace
