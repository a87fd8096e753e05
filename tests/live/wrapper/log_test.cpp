#include "live/wrapper/log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "common/home/kezery.hpp"
#include "platform/path_text.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace w = live::wrapper;
using testenv::read_text;

// The log with its times taken out.
std::string untimed(const std::string& text) {
  return std::regex_replace(text, std::regex(R"(\[\d\d:\d\d:\d\d\] )"), "[T] ");
}

TEST(WrapperLog, LinesAndBlocks) {
  testenv::TempDir tmp;
  const auto log = tmp.path() / "w.log";
  w::write_log_line(log, "plain");
  // A line of its own only by the stamp: what follows a break in a message
  // (words that came from elsewhere) is indented.
  w::write_log_line(log, "two\n[09:00:00] lines");
  w::write_log_block(log, "[H1]", "  \n \n");
  w::write_log_block(log, "[H2]", "first\r\nsecond\n");
  w::write_log_block(log, "[H3]", "a\n\nb");
  w::write_log_block(log, "[H4]", "no line end");
  EXPECT_EQ(untimed(read_text(log)),
            "[T] plain\n[T] two\n    [T] lines\n"
            "[T] [H1]\n>>>  (empty)\n"
            "[T] [H2]\n>>>  first\n>>>  second\n"
            "[T] [H3]\n>>>  a\n>>>  \n>>>  b\n"
            "[T] [H4]\n>>>  no line end\n");
  EXPECT_TRUE(std::regex_match(read_text(log).substr(0, 11), std::regex(R"(\[\d\d:\d\d:\d\d\] )")));
}

TEST(WrapperLog, FileIsOwnerOnlyAndAMissingFolderWritesNothing) {
  testenv::TempDir tmp;
  const auto log = tmp.path() / "w.log";
  w::write_log_line(log, "x");
  ASSERT_TRUE(fs::exists(log));
  if (testenv::kPosixModes) {
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
  }

  const auto nowhere = tmp.path() / "gone" / "w.log";
  w::write_log_line(nowhere, "x");
  w::write_log_block(nowhere, "h", "t");
  EXPECT_FALSE(fs::exists(nowhere.parent_path()));
}

TEST(WrapperLog, PrivateTextsByLengthUnlessTraced) {
  testenv::TempDir tmp;
  const auto log = tmp.path() / "w.log";
  {
    testenv::ScopedEnv trace("ZUT_TRACE", std::nullopt);
    w::write_log_private_block(log, "[STDIN] 11 bytes to resume:", "secret\nbody");
    w::write_log_private_block(log, "[PSYCHE] resume (exit=0):", " \n");
  }
  {
    testenv::ScopedEnv trace("ZUT_TRACE", "1");
    w::write_log_private_block(log, "[PSYCHE] resume (exit=0):", "the reply");
  }
  EXPECT_EQ(untimed(read_text(log)),
            "[T] [STDIN] 11 bytes to resume:\n>>>  (11 bytes)\n"
            "[T] [PSYCHE] resume (exit=0):\n>>>  (empty)\n"
            "[T] [PSYCHE] resume (exit=0):\n>>>  the reply\n");
}

TEST(WrapperLog, RotatesOnceItHasGrown) {
  testenv::TempDir tmp;
  const auto log = tmp.path() / "w.log";
  const fs::path aside = platform::path_utf8(log) + ".1";
  const std::string line(87, 'x');
  for (int i = 0; i < 3; ++i) w::write_log_line(log, line, 200);  // 99 bytes each
  EXPECT_FALSE(fs::exists(aside));
  w::write_log_line(log, "fourth", 200);
  EXPECT_EQ(fs::file_size(aside), 297u);
  EXPECT_EQ(untimed(read_text(log)), "[T] fourth\n");
  for (int i = 0; i < 4; ++i) w::write_log_line(log, line, 200);
  // The older aside file is replaced: at most two files, each near the size.
  EXPECT_LE(fs::file_size(aside), 297u);
  EXPECT_LE(fs::file_size(log), 297u);
}

TEST(WrapperLog, PathIsUnderTheHome) {
  EXPECT_EQ(w::wrapper_log_path("alpha"),
            common::kezery::zut_home() / "logs" / "psyche-wrapper-alpha.log");
}

// The hand-off's wait for its successor's first line: only what was appended
// since the last look is read, a text split across appends or read buffers is
// still found, and a log begun again is read from its start.
TEST(WrapperLog, AFollowerReadsOnlyWhatWasAppended) {
  testenv::TempDir tmp;
  const auto log = tmp.path() / "w.log";
  const std::string needle = "wrapper started gen=";
  const auto append = [&](const std::string& text) {
    std::ofstream(log, std::ios::binary | std::ios::app) << text;
  };
  append("[T] " + needle + "1 (the old wrapper's own line)\n" + std::string(300000, 'o') + "\n");
  w::LogFollower follower(log, fs::file_size(log));
  EXPECT_FALSE(follower.appeared(needle));
  append(std::string(100000, 'a') + "[T] wrapper sta");
  EXPECT_FALSE(follower.appeared(needle));
  // Bytes already read that change later are not read again.
  {
    std::fstream f(log, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(fs::file_size(log) - 200));
    f << needle;
  }
  EXPECT_FALSE(follower.appeared(needle));
  append("rted gen=2 session=s\n");
  EXPECT_TRUE(follower.appeared(needle));

  // Split across two read buffers of one look.
  w::LogFollower wide(log, fs::file_size(log));
  append(std::string(65536 - 5, 'b') + needle + "3\n");
  EXPECT_TRUE(wide.appeared(needle));

  // Moved aside and begun again: the new log is shorter than what was read.
  w::LogFollower rotated(log, fs::file_size(log));
  fs::rename(log, tmp.path() / "w.log.1");
  EXPECT_FALSE(rotated.appeared(needle));
  append("[T] " + needle + "4\n");
  EXPECT_TRUE(rotated.appeared(needle));
  EXPECT_FALSE(w::LogFollower(tmp.path() / "missing.log", 0).appeared(needle));
}

}  // namespace
