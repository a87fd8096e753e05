#include "platform/file_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/path_text.hpp"
#include "support/forked.hpp"
#include "support/test_env.hpp"

namespace {

using namespace std::chrono_literals;

TEST(FolderLock, KeepsOtherProcessesOutUntilReleased) {
  testenv::TempDir tmp;
  auto lock = platform::lock_folder(tmp.path(), 1s);
  ASSERT_TRUE(lock);
  ASSERT_TRUE(lock->held());
  // Another process cannot take it while it is held...
  auto statuses = testenv::run_forked(1, [&](int) {
    auto other = platform::lock_folder(tmp.path(), 50ms);
    return !other && other.error() == std::errc::timed_out ? 0 : 1;
  });
  EXPECT_EQ(statuses[0], 0);
  // ...and takes it once it is let go.
  lock->release();
  EXPECT_FALSE(lock->held());
  statuses = testenv::run_forked(1, [&](int) {
    return platform::lock_folder(tmp.path(), 10s) ? 0 : 1;
  });
  EXPECT_EQ(statuses[0], 0);

  auto missing = platform::lock_folder(tmp.path() / "missing", 1s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

// A lock file of its own: made owner-only, one holder at a time, and the
// lock of a process that ended without letting go is dropped with it.
TEST(FileLock, OneHolderAtATimeAndNoneAfterItsProcessEnded) {
  testenv::TempDir tmp;
  const std::filesystem::path path = tmp.path() / "list.lock";
  {
    auto first = platform::lock_file(path, 0ms);
    ASSERT_TRUE(first) << first.error().message();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto second = platform::lock_file(path, 50ms);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), std::errc::timed_out);
  }
  EXPECT_TRUE(platform::lock_file(path, 0ms));

  // A child takes the lock (its own command does not inherit it) and is
  // killed while holding it.
  auto holder = testenv::Background(testenv::program_on_path("flock"),
                                    {"-o", platform::path_utf8(path),
                                     platform::path_utf8(testenv::program_on_path("sleep")), "60"});
  for (int i = 0; i < 600; ++i) {
    if (!platform::lock_file(path, 0ms)) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(platform::lock_file(path, 0ms));
  ::kill(-holder.pid(), SIGKILL);  // flock and the command it waits for
  auto end = holder.finish();
  EXPECT_EQ(end.status, 128 + SIGKILL) << end.err;
  EXPECT_TRUE(platform::lock_file(path, std::chrono::milliseconds(testenv::kHangMs)));

  auto missing = platform::lock_file(tmp.path() / "missing" / "list.lock", 1s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
