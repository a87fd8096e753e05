#include "platform/file_lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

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

}  // namespace
