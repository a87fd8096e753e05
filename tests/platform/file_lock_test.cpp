#include "platform/file_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/path_text.hpp"
#include "support/test_env.hpp"

#ifdef _WIN32
#include <windows.h>
#endif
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

#ifdef _WIN32
// Other names the system gives one folder: its short name, the long form of
// its path, and under wine the drive that shows the whole Unix tree (Z:),
// where the folder also lies under its Unix path.
std::vector<std::filesystem::path> other_spellings(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> found;
  const std::wstring full = std::filesystem::absolute(dir).wstring();
  found.push_back(L"\\\\?\\" + full);
  wchar_t small[MAX_PATH];
  const DWORD n = GetShortPathNameW(full.c_str(), small, MAX_PATH);
  if (n > 0 && n < MAX_PATH && full != small) found.push_back(small);
  using UnixName = char*(CDECL*)(const wchar_t*);
  auto unix_name = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (unix_name) {
    if (char* name = unix_name(full.c_str())) {
      std::string text = std::string("Z:") + name;
      HeapFree(GetProcessHeap(), 0, name);
      for (char& ch : text) {
        if (ch == '/') ch = '\\';
      }
      found.push_back(platform::path_from_utf8(text));
    }
  }
  return found;
}
#endif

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
  for (const auto& other : other_spellings(tmp.path())) ways.push_back(other);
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

#ifdef _WIN32
// A waiter is handed the lock the moment its holder lets go: a holder that
// at once asks for it again finds it taken. A waiter that only looked again
// after a pause would lose it to that holder every time.
TEST(Locks, AWaiterIsHandedTheLockAtItsRelease) {
  testenv::TempDir tmp;
  struct Case {
    const char* name;
    TakeAt take_at;
    std::filesystem::path place;
  };
  const Case cases[] = {
      {"folder", platform::lock_folder, tmp.path()},
      {"file", platform::lock_file, tmp.path() / "list.lock"},
  };
  for (const auto& c : cases) {
    std::atomic<bool> held{false};
    std::atomic<bool> asking{false};
    std::error_code retaken;
    std::thread holder([&] {
      auto lock = c.take_at(c.place, 1s);
      held.store(true);
      if (!lock) return;
      while (!asking.load()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(300ms);  // the waiter is in its wait by now
      lock->release();
      auto again = c.take_at(c.place, 0ms);
      if (!again) retaken = again.error();
    });
    while (!held.load()) std::this_thread::sleep_for(1ms);
    asking.store(true);
    auto waiter = c.take_at(c.place, std::chrono::milliseconds(testenv::kHangMs));
    holder.join();
    EXPECT_TRUE(waiter) << c.name << ": " << waiter.error().message();
    EXPECT_EQ(retaken, std::errc::timed_out) << c.name;
  }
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
