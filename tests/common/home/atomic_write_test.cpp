/*
 * Checks that a file is replaced as a whole: a reader sees the old text or the new one, and no
 * temporary file stays behind after success or failure. Single calls come first, then threads and
 * then separate processes that write one target while a reader keeps reading it. Each writer has a
 * text of its own, so comparing a read with the known texts reveals a mixed or cut file. The
 * process test runs this binary again and passes the target and the writer's number through the
 * environment.
 */
#include "common/home/atomic_write.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/base/json.hpp"
#include "common/base/text_file.hpp"
#include "platform/env.hpp"
#include "platform/path_text.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using common::atomic_write::atomic_write_string;

// Lists the names in dir, which is how the tests find a leftover temporary file. They are sorted
// because directory iteration has no set order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    names.push_back(platform::file_name_utf8(e.path()));
  std::sort(names.begin(), names.end());
  return names;
}

// A large JSON text that only writer `id` produces, so a mixed or cut file
// neither parses as another writer's text nor equals one.
std::string content_of(int id) {
  common::json::Json v = common::json::Json::object();
  v["writer"] = id;
  // The pad is 96 KiB of one letter: 'a' for writer 0, 'b' for writer 1. The size makes it
  // likelier that a read would meet a half-written file if the target were written in place.
  v["pad"] = std::string(96 * 1024, static_cast<char>('a' + id));
  return common::json::dump_compact(v);
}

// Gives fallback when the file cannot be read. Callers pass a text that no writer produces, so a
// failed read also fails their comparison.
std::string read_or(const fs::path& p, std::string fallback) {
  auto text = common::text_file::read_record_file(p);
  return text ? *text : fallback;
}

TEST(AtomicWrite, ReplacesWholeContentAndLeavesNoTemporaryFile) {
  testenv::TempDir tmp;
  const fs::path cursor = tmp.path() / "cursor";
  ASSERT_TRUE(atomic_write_string(cursor, "123").ok());
  ASSERT_TRUE(atomic_write_string(cursor, "456").ok());
  EXPECT_EQ(read_or(cursor, "?"), "456");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"cursor"});

  // A file name that is not text still gets a sibling of its own.
  const fs::path odd = tmp.path() / "odd\xff";
  ASSERT_TRUE(atomic_write_string(odd, "x").ok());
  EXPECT_EQ(read_or(odd, "?"), "x");
  EXPECT_EQ(names_in(tmp.path()).size(), 2u);
}

TEST(AtomicWrite, FailuresKeepTheTargetAndRemoveTheTemporaryFile) {
  testenv::TempDir tmp;
  // No folder is made for a missing parent.
  auto missing = atomic_write_string(tmp.path() / "no" / "file", "x");
  ASSERT_FALSE(missing.ok());
  // The error is that of the system call, so a caller can tell a missing folder from other
  // failures.
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(tmp.path() / "no"));

  // The rename over a folder fails: the folder stays and nothing is left over.
  fs::create_directories(tmp.path() / "target" / "inner");
  // By now the text is already in a temporary file beside the target, so this failure also tests
  // its removal.
  auto over_dir = atomic_write_string(tmp.path() / "target", "x");
  EXPECT_FALSE(over_dir.ok());
  EXPECT_TRUE(fs::is_directory(tmp.path() / "target" / "inner"));
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"target"});
}

// Several writers replace one target again and again while a reader reads it:
// every read is exactly one writer's whole text.
TEST(AtomicWrite, ConcurrentWritersNeverMoveMixedContentIntoPlace) {
  testenv::TempDir tmp;
  const fs::path target = tmp.path() / "info.json";
  constexpr int kWriters = 3;
  constexpr int kRounds = 60;
  // Filled before the threads start and only read afterwards, so it needs no lock.
  std::set<std::string> contents;
  for (int i = 0; i < kWriters; ++i) contents.insert(content_of(i));
  // The target must exist before the reader starts, or its first reads would count as bad.
  ASSERT_TRUE(atomic_write_string(target, content_of(0)).ok());

  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, bad_reads{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      std::string text = read_or(target, "<unreadable>");
      ++reads;
      if (!contents.count(text) || !common::json::parse(text).ok()) ++bad_reads;
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    // The number is captured by value, since the loop goes on changing i while the thread runs.
    writers.emplace_back([&, i] {
      const std::string mine = content_of(i);
      for (int r = 0; r < kRounds; ++r) {
        if (!atomic_write_string(target, mine).ok()) ++failures;
      }
    });
  }
  // The order matters: the reader has to run until the last writer has ended, and it stops only
  // once done is set, so joining it earlier would wait forever.
  for (auto& w : writers) w.join();
  done = true;
  reader.join();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(bad_reads, 0) << "of " << reads << " reads";
  // Without a single read, zero bad reads would prove nothing.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"info.json"});
}

// Run by the test below in a child process of this test binary; skipped when
// run on its own.
TEST(AtomicWriteChild, WriterLoop) {
  const auto target = platform::env::get("KEZ_TEST_ATOMIC_TARGET");
  const auto id = platform::env::get("KEZ_TEST_ATOMIC_WRITER");
  if (!target || !id) GTEST_SKIP() << "runs only as a child writer";
  const std::string mine = content_of(std::atoi(id->c_str()));
  for (int r = 0; r < 60; ++r) {
    // A failed write ends the test at once and gives this process a non-zero exit status, which
    // the parent checks.
    ASSERT_TRUE(atomic_write_string(platform::path_from_utf8(*target), mine).ok());
  }
}

TEST(AtomicWrite, TwoProcessesWritingOneTargetWhileAThirdReads) {
  testenv::TempDir tmp;
  const fs::path target = tmp.path() / "info.json";
  ASSERT_TRUE(atomic_write_string(target, content_of(0)).ok());
  // Text 0 is the one written before the children start; 1 and 2 are theirs.
  const std::set<std::string> contents = {content_of(0), content_of(1), content_of(2)};
  const fs::path self = fs::read_symlink("/proc/self/exe");

  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    while (!done) {
      if (!contents.count(read_or(target, "<unreadable>"))) ++bad_reads;
    }
  });
  // Sized before the threads start, so each one fills its own element and the vector is not moved
  // under them.
  std::vector<testenv::RunResult> results(2);
  std::vector<std::thread> children;
  for (std::size_t i = 0; i < 2; ++i) {
    children.emplace_back([&, i] {
      testenv::RunOptions options;
      options.env = {{"KEZ_TEST_ATOMIC_TARGET", platform::path_utf8(target)},
                     {"KEZ_TEST_ATOMIC_WRITER", std::to_string(i + 1)}};
      // Two minutes, so a child that hangs fails the test instead of blocking it.
      options.timeout_ms = 120000;
      results[i] = testenv::run(self, {"--gtest_filter=AtomicWriteChild.WriterLoop"}, options);
    });
  }
  for (auto& c : children) c.join();
  done = true;
  reader.join();

  for (const auto& r : results) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // A child that missed its variables would skip, exit with 0 and leave the reader nothing to
    // test.
    EXPECT_EQ(r.out.find("SKIPPED ]"), std::string::npos) << r.out;
  }
  EXPECT_EQ(bad_reads, 0);
  // Which child writes last is open, so any of the known texts will do.
  EXPECT_TRUE(contents.count(read_or(target, "")));
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"info.json"});
}

}  // namespace
