#include "platform/file_lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/path_text.hpp"
#include "support/test_env.hpp"

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>

#include "support/forked.hpp"
#endif

namespace {

using namespace std::chrono_literals;

// What another thread gets when it asks for a lock within `limit`.
template <class Take>
std::error_code taken_elsewhere(Take take, std::chrono::milliseconds limit) {
  std::error_code got;
  std::thread other([&] {
    auto lock = take(limit);
    if (!lock) got = lock.error();
  });
  other.join();
  return got;
}

using Lock = common::Result<platform::FolderLock, std::error_code>;
using TakeAt = Lock (*)(const std::filesystem::path&, std::chrono::milliseconds);

// Each kind of lock shuts out a second holder (another thread, another
// handle) until it is let go, and a missing place is the system's error.
TEST(Locks, OneHolderAtATimeAndAMissingPlaceIsAnError) {
  testenv::TempDir tmp;
  struct Case {
    const char* name;
    TakeAt take_at;
    std::filesystem::path place;
    std::filesystem::path missing;
  };
  const Case cases[] = {
      {"folder", platform::lock_folder, tmp.path(), tmp.path() / "missing"},
      {"file", platform::lock_file, tmp.path() / "list.lock", tmp.path() / "missing" / "list.lock"},
  };
  for (const auto& c : cases) {
    auto take = [&](std::chrono::milliseconds limit) { return c.take_at(c.place, limit); };
    auto lock = take(1s);
    ASSERT_TRUE(lock) << c.name << ": " << lock.error().message();
    EXPECT_EQ(taken_elsewhere(take, 50ms), std::errc::timed_out) << c.name;
    lock->release();
    EXPECT_FALSE(lock->held()) << c.name;
    EXPECT_EQ(taken_elsewhere(take, 10s), std::error_code()) << c.name;

    auto missing = c.take_at(c.missing, 1s);
    ASSERT_FALSE(missing) << c.name;
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory) << c.name;
  }
}

// The folder's lock is one whatever way its path is written.
TEST(Locks, OneFolderOneLockHoweverItsPathIsWritten) {
  testenv::TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "sub");
  auto lock = platform::lock_folder(tmp.path(), 1s);
  ASSERT_TRUE(lock);
  std::vector<std::filesystem::path> ways = {tmp.path() / "sub" / "..", tmp.path() / "."};
#ifdef _WIN32
  // Letter case does not tell folders apart here.
  std::string upper = platform::path_utf8(tmp.path());
  for (char& ch : upper) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  ways.push_back(platform::path_from_utf8(upper));
#endif
  for (const auto& way : ways) {
    auto take = [&](std::chrono::milliseconds limit) { return platform::lock_folder(way, limit); };
    EXPECT_EQ(taken_elsewhere(take, 50ms), std::errc::timed_out) << platform::path_utf8(way);
  }
  EXPECT_TRUE(platform::lock_folder(tmp.path() / "sub", 0ms));
}

#ifdef _WIN32
// A holder that ends without letting go (a thread here; a process that dies
// leaves its folder locks the same way) leaves the lock to the next taker.
TEST(Locks, AFolderLockWhoseHolderEndedIsTakenAgain) {
  testenv::TempDir tmp;
  std::optional<platform::FolderLock> left;
  std::thread holder([&] {
    auto lock = platform::lock_folder(tmp.path(), 1s);
    if (lock) left = std::move(lock).value();
  });
  holder.join();
  ASSERT_TRUE(left && left->held());
  auto again = platform::lock_folder(tmp.path(), 1s);
  EXPECT_TRUE(again) << again.error().message();
}
#endif

#ifndef _WIN32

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

#endif  // the POSIX-only cases

}  // namespace
