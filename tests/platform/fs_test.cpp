#include "platform/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "support/test_env.hpp"

namespace {

namespace stdfs = std::filesystem;

TEST(ReadWholeFile, ReadsRegularFilesWhateverSizeTheyReport) {
  testenv::TempDir tmp;
  std::string big(3 * 1024 * 1024 + 7, 'x');
  big[12345] = '\0';
  std::ofstream(tmp.path() / "big", std::ios::binary) << big;
  std::string out = "left over";
  ASSERT_FALSE(platform::fs::read_whole_file(tmp.path() / "big", out));
  EXPECT_EQ(out, big);

  // The kernel's files say they are empty and still have content.
  ASSERT_FALSE(platform::fs::read_whole_file("/proc/self/status", out));
  EXPECT_NE(out.find("Pid:"), std::string::npos);

  std::ofstream(tmp.path() / "empty");
  ASSERT_FALSE(platform::fs::read_whole_file(tmp.path() / "empty", out));
  EXPECT_EQ(out, "");
}

TEST(ReadWholeFile, RefusesWhatIsNotARegularFileWithoutWaiting) {
  testenv::TempDir tmp;
  std::string out = "left over";
  EXPECT_EQ(platform::fs::read_whole_file(tmp.path() / "missing", out),
            std::errc::no_such_file_or_directory);
  EXPECT_EQ(out, "");
  EXPECT_EQ(platform::fs::read_whole_file(tmp.path(), out), std::errc::is_a_directory);
  // A pipe nobody writes to would block a plain open or read for good.
  const stdfs::path fifo = tmp.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(platform::fs::read_whole_file(fifo, out), std::errc::invalid_argument);
  EXPECT_EQ(platform::fs::read_whole_file("/dev/zero", out), std::errc::invalid_argument);
}

TEST(ReadWholeFile, AFileAUserNamesMayBeAPipe) {
  testenv::TempDir tmp;
  const stdfs::path fifo = tmp.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << "through a pipe\n"; });
  std::string out;
  const auto ec = platform::fs::read_whole_file(fifo, out, platform::fs::ReadKinds::AnyButFolders);
  writer.join();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(out, "through a pipe\n");
  EXPECT_EQ(platform::fs::read_whole_file(tmp.path(), out, platform::fs::ReadKinds::AnyButFolders),
            std::errc::is_a_directory);
}

}  // namespace
