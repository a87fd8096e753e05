/*
 * Exercises a list of timed alarms kept as a JSON array in a file, from adding and reading to
 * firing and removal. A drain works from the caller's cached list: it hands due alarms to a spool
 * function, then takes the fired ones out of the file as it stands by then and brings the cache
 * into line with it. Alarms added after the cache was read therefore survive. A fixed clock
 * decides what is due, and each fixture test gets its own folder, UTC times and tracing switched
 * off.
 */
#include "common/msg/alarms.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/path_text.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using common::alarms::AlarmEntry;
using common::alarms::AlarmList;

constexpr std::int64_t kNow = 1'700'000'000;  // 2023-11-14T22:13:20Z

// Passed in as the clock, so whether an alarm is due depends only on its offset from kNow, and the
// expected times can be written out exactly.
std::int64_t fixed_clock() { return kNow; }

// Plants raw text that write_back would not produce. Binary mode keeps the bytes as given on
// platforms that translate line ends.
void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A spool that records what it was given and fails for bodies naming "fail"
// (or throws for "throw").
struct FakeSpool {
  struct Row {
    std::string target, sender, body;
  };
  std::vector<Row> rows;
  // The returned function holds `this`, so the spool must outlive it. Both failure branches leave
  // before the push, so `rows` holds accepted messages only. The words are looked for in the whole
  // body, which includes the alarm's own text.
  common::alarms::SpoolInsert insert() {
    return [this](const std::string& target, const std::string& sender,
                  const std::string& body) -> common::Status<std::string> {
      if (body.find("throw") != std::string::npos) throw std::runtime_error("boom");
      if (body.find("fail") != std::string::npos) return common::err(std::string("disk full"));
      rows.push_back({target, sender, body});
      return common::Unit{};
    };
  }
};

class Alarms : public testing::Test {
 protected:
  testenv::TempDir tmp_;
  // Built from `tmp_`, which must stay declared first. Nothing creates the file, so a test starts
  // without one.
  fs::path file_ = tmp_.path() / "alpha.json";
  testenv::ScopedEnv tz_{"TZ", "UTC0"};
  testenv::ScopedEnv trace_{"ZUT_TRACE", std::nullopt};
  FakeSpool spool_;

  // Reads the file afresh, to compare what is on disk with the cache a test holds.
  AlarmList stored() { return common::alarms::load_with_mtime(file_).alarms; }
};

TEST_F(Alarms, MissingFileIsEmptyWithoutTime) {
  auto loaded = common::alarms::load_with_mtime(file_);
  EXPECT_TRUE(loaded.alarms.empty());
  // A missing time tells "no file yet" from an empty list. It is no read error either, which lets
  // add_alarm start a new list.
  EXPECT_FALSE(loaded.mtime);
  EXPECT_FALSE(loaded.read_error);
}

TEST_F(Alarms, WrittenAsTwoSpacePrettyJsonAndReadBackInOrder) {
  ASSERT_TRUE(common::alarms::write_back(file_, {}).ok());
  EXPECT_EQ(testenv::read_text(file_), "[]");

  const AlarmList list = {{1700000000, "first"}, {1700000100, "sécond \"q\"\n\\"}};
  ASSERT_TRUE(common::alarms::write_back(file_, list).ok());
  EXPECT_EQ(testenv::read_text(file_),
            "[\n"
            "  {\n"
            "    \"epoch\": 1700000000,\n"
            "    \"message\": \"first\"\n"
            "  },\n"
            "  {\n"
            "    \"epoch\": 1700000100,\n"
            "    \"message\": \"sécond \\\"q\\\"\\n\\\\\"\n"
            "  }\n"
            "]");
  auto loaded = common::alarms::load_with_mtime(file_);
  EXPECT_EQ(loaded.alarms, list);
  EXPECT_TRUE(loaded.mtime);
  // Only the list file is left: no temporary sibling.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_.path()), fs::directory_iterator()), 1);
}

// Each bad element is dropped alone and its neighbours are kept. 9223372036854775808 is one more
// than a signed 64-bit number can hold, while its negative is exactly INT64_MIN and fits. 1e3 is
// refused for its form although its value is whole. Extra keys and the order of keys do not
// matter.
TEST_F(Alarms, ElementsOfTheWrongShapeAreSkipped) {
  write(file_, R"([
    {"epoch": 5},
    {"epoch": 1.5, "message": "fraction"},
    {"epoch": 1e3, "message": "exponent"},
    {"epoch": "7", "message": "text epoch"},
    {"epoch": 9223372036854775808, "message": "too large"},
    {"epoch": 7, "message": 7},
    [8, "array form"],
    "just text",
    {"epoch": -9223372036854775808, "message": "kept", "extra": true},
    {"message": "also kept", "epoch": 9}
  ])");
  EXPECT_EQ(stored(), (AlarmList{{INT64_MIN, "kept"}, {9, "also kept"}}));
}

TEST_F(Alarms, TextThatIsNoArrayReadsAsEmptyWithItsTime) {
  // An empty file, an object, an array cut short, two arrays in a row and bytes that are not
  // UTF-8. `read_error` is about reading the file, not about what it says, so it stays false and
  // the time is still given.
  for (const char* text : {"", "{\"epoch\": 1, \"message\": \"x\"}", "[{\"epoch\":1,",
                           "[] []", "\xff\xfe"}) {
    write(file_, text);
    auto loaded = common::alarms::load_with_mtime(file_);
    EXPECT_TRUE(loaded.alarms.empty()) << text;
    EXPECT_TRUE(loaded.mtime) << text;
    EXPECT_FALSE(loaded.read_error) << text;
  }
}

TEST_F(Alarms, NothingIsWrittenWhenTheListCannotBeSerialised) {
  ASSERT_TRUE(common::alarms::write_back(file_, {{1, "old"}}).ok());
  const std::string before = testenv::read_text(file_);
  // The byte 0xff cannot occur in UTF-8. One such message refuses the whole list, and the alarm
  // already stored must remain.
  auto written = common::alarms::write_back(file_, {{1, "old"}, {2, "bad \xff byte"}});
  EXPECT_FALSE(written.ok());
  EXPECT_EQ(testenv::read_text(file_), before);

  // write_back does not make the parent folder; it reports the failure to its caller.
  auto missing_folder = common::alarms::write_back(tmp_.path() / "no" / "x.json", {});
  ASSERT_FALSE(missing_folder.ok());
  EXPECT_NE(missing_folder.error().find("cannot write"), std::string::npos);
}

TEST_F(Alarms, NextPulseIsTheEarliestStrictlyInTheFuture) {
  using common::alarms::next_pulse_epoch;
  // The past alarm is passed over, and of +9999 and +500 the smaller wins although it stands last.
  EXPECT_EQ(next_pulse_epoch({{kNow - 10, "a"}, {kNow + 9999, "b"}, {kNow + 500, "c"}}, kNow),
            kNow + 500);
  // An alarm at exactly kNow counts as due, not as next. That matches firing, which takes it at
  // the same second.
  EXPECT_EQ(next_pulse_epoch({{kNow, "due now"}, {kNow + 1, "next"}}, kNow), kNow + 1);
  EXPECT_EQ(next_pulse_epoch({{kNow, "due now"}, {kNow - 1, "past"}}, kNow), std::nullopt);
  EXPECT_EQ(next_pulse_epoch({}, kNow), std::nullopt);
}

TEST_F(Alarms, FiringSpoolsDueAlarmsInOrderFromSelfToSelf) {
  testing::internal::CaptureStderr();
  // Due means an epoch at or before the clock, so "now" fires along with "past".
  auto outcome = common::alarms::fire_expired_inline(
      {{kNow + 3600, "future"}, {kNow - 60, "past"}, {kNow, "now"}}, "alpha", spool_.insert(),
      fixed_clock);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // tracing off, inserts fine
  EXPECT_EQ(outcome.remaining, (AlarmList{{kNow + 3600, "future"}}));
  EXPECT_EQ(outcome.fired, (AlarmList{{kNow - 60, "past"}, {kNow, "now"}}));
  ASSERT_EQ(spool_.rows.size(), 2u);
  EXPECT_EQ(spool_.rows[0].target, "alpha");
  EXPECT_EQ(spool_.rows[0].sender, "alpha");
  // The target is the alarm's own epoch and the fired time is the clock's: kNow - 60 prints as
  // 22:12:20 against 22:13:20.
  EXPECT_EQ(spool_.rows[0].body,
            "TIMED PULSE (target=2023-11-14T22:12:20+00:00; fired=2023-11-14T22:13:20+00:00): past");
  EXPECT_EQ(spool_.rows[1].body,
            "TIMED PULSE (target=2023-11-14T22:13:20+00:00; fired=2023-11-14T22:13:20+00:00): now");
}

TEST_F(Alarms, FiredMessageShowsLocalTimeWithOffset) {
  // Replaces the fixture's UTC with a zone that moves to +02:00 on the last Sunday of March.
  // 1774791000 is 13:30 UTC on that very day, after the change, and so prints as 15:30 with the
  // summer offset. The message text goes in without escaping.
  testenv::ScopedEnv tz("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(common::alarms::fired_alarm_message(1774791000, 1774791005, "x <y> & z"),
            "TIMED PULSE (target=2026-03-29T15:30:00+02:00; fired=2026-03-29T15:30:05+02:00): "
            "x <y> & z");
}

TEST_F(Alarms, FailedInsertIsReportedAndTheAlarmStays) {
  testing::internal::CaptureStderr();
  // A returned error and an exception have the same outcome: the alarm remains and the ones after
  // it are still tried. "ok" fires between two failures.
  auto outcome = common::alarms::fire_expired_inline(
      {{kNow - 1, "fail me"}, {kNow - 1, "ok"}, {kNow - 1, "throw me"}}, "alpha",
      spool_.insert(), fixed_clock);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[FIRE-ERROR] spool write failed for alpha: disk full\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("[FIRE-PANIC] alpha: "), std::string::npos) << err;
  EXPECT_EQ(outcome.remaining, (AlarmList{{kNow - 1, "fail me"}, {kNow - 1, "throw me"}}));
  EXPECT_EQ(outcome.fired, (AlarmList{{kNow - 1, "ok"}}));
}

TEST_F(Alarms, DrainOfAnEmptyCacheTouchesNoFile) {
  AlarmList cache;
  common::alarms::drain_due_into_cache(cache, "alpha", file_, spool_.insert(), fixed_clock);
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_TRUE(spool_.rows.empty());
}

TEST_F(Alarms, DrainRemovesFiredAlarmsFromCacheAndFile) {
  const AlarmList list = {{kNow - 5, "fire-me"}, {kNow + 7200, "stay"}};
  ASSERT_TRUE(common::alarms::write_back(file_, list).ok());
  AlarmList cache = common::alarms::load_with_mtime(file_).alarms;
  common::alarms::drain_due_into_cache(cache, "alpha", file_, spool_.insert(), fixed_clock);
  EXPECT_EQ(cache, (AlarmList{{kNow + 7200, "stay"}}));
  EXPECT_EQ(stored(), cache);
  EXPECT_EQ(spool_.rows.size(), 1u);
}

TEST_F(Alarms, DrainWithNothingDueLeavesTheFileAlone) {
  ASSERT_TRUE(common::alarms::write_back(file_, {{kNow + 1, "later"}}).ok());
  // A whole second, which every file system keeps as it is given.
  const auto old_time = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() -
                                                                 std::chrono::hours(1));
  // An hour back, so that a rewrite would show as a newer time even where file times are coarse.
  fs::last_write_time(file_, old_time);
  AlarmList cache = stored();
  common::alarms::drain_due_into_cache(cache, "alpha", file_, spool_.insert(), fixed_clock);
  EXPECT_EQ(fs::last_write_time(file_), old_time);
  EXPECT_EQ(cache, (AlarmList{{kNow + 1, "later"}}));
}

TEST_F(Alarms, AlarmAddedAfterTheCacheWasReadSurvivesTheDrain) {
  ASSERT_TRUE(common::alarms::write_back(file_, {{kNow - 5, "fire-me"}}).ok());
  AlarmList cache = stored();
  // new-alarm adds to the file while the listener holds its cache.
  ASSERT_TRUE(common::alarms::add_alarm(file_, {kNow + 60, "added meanwhile"}).ok());
  // Due already, but unknown to the cache. The first drain fires only what the cache held, hence
  // one row, and the cache then picks this one up from the file.
  ASSERT_TRUE(common::alarms::add_alarm(file_, {kNow - 1, "added and due"}).ok());
  common::alarms::drain_due_into_cache(cache, "alpha", file_, spool_.insert(), fixed_clock);
  const AlarmList expected = {{kNow + 60, "added meanwhile"}, {kNow - 1, "added and due"}};
  EXPECT_EQ(stored(), expected);
  EXPECT_EQ(cache, expected);  // the cache follows the file
  ASSERT_EQ(spool_.rows.size(), 1u);

  // The next pass fires what was added and due.
  common::alarms::drain_due_into_cache(cache, "alpha", file_, spool_.insert(), fixed_clock);
  EXPECT_EQ(stored(), (AlarmList{{kNow + 60, "added meanwhile"}}));
  EXPECT_EQ(spool_.rows.size(), 2u);
}

TEST_F(Alarms, AlarmWhoseInsertFailedStaysForTheNextPass) {
  ASSERT_TRUE(common::alarms::write_back(file_, {{kNow - 5, "fail once"}, {kNow - 5, "ok"}}).ok());
  AlarmList cache = stored();
  testing::internal::CaptureStderr();
  common::alarms::drain_due_into_cache(cache, "alpha", file_, spool_.insert(), fixed_clock);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[FIRE-ERROR]"), std::string::npos);
  // Only the alarm the spool accepted leaves the list; the failed one is kept for another try.
  EXPECT_EQ(stored(), (AlarmList{{kNow - 5, "fail once"}}));
  EXPECT_EQ(cache, (AlarmList{{kNow - 5, "fail once"}}));

  // Nothing fired this time: neither cache nor file change.
  testing::internal::CaptureStderr();
  common::alarms::drain_due_into_cache(cache, "alpha", file_, spool_.insert(), fixed_clock);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(stored(), (AlarmList{{kNow - 5, "fail once"}}));

  // Once the spool takes it, it leaves.
  cache = {{kNow - 5, "fail once"}};
  // This spool accepts whatever it is given, though the body still says "fail".
  common::alarms::drain_due_into_cache(
      cache, "alpha", file_,
      [](const std::string&, const std::string&, const std::string&) {
        return common::Status<std::string>(common::Unit{});
      },
      fixed_clock);
  EXPECT_TRUE(stored().empty());
  // When the last alarm leaves, the file stays and holds an empty array.
  EXPECT_EQ(testenv::read_text(file_), "[]");
}

TEST_F(Alarms, EqualAlarmsAreRemovedOneStoredCopyEach) {
  ASSERT_TRUE(
      common::alarms::write_back(file_, {{kNow - 1, "same"}, {kNow - 1, "same"}, {kNow - 1, "same"}})
          .ok());
  // Two copies fire and three are stored, so 3 - 2 = 1 must be left. Removing every stored alarm
  // equal to a fired one would lose the third, which has not fired yet.
  AlarmList cache = {{kNow - 1, "same"}, {kNow - 1, "same"}};  // read before the third was added
  common::alarms::drain_due_into_cache(cache, "alpha", file_, spool_.insert(), fixed_clock);
  EXPECT_EQ(stored(), (AlarmList{{kNow - 1, "same"}}));
  EXPECT_EQ(spool_.rows.size(), 2u);
}

TEST_F(Alarms, UnreadableFileIsNeverReplaced) {
  // A folder at the path makes reading fail although something is there, which is a different case
  // from a missing file.
  fs::create_directory(file_);  // there, but no file to read
  AlarmList cache = {{kNow - 1, "due"}, {kNow + 1, "later"}};
  common::alarms::drain_due_into_cache(cache, "alpha", file_, spool_.insert(), fixed_clock);
  EXPECT_TRUE(fs::is_directory(file_));
  // The due alarm leaves the cache even though the file could not be updated; kept there, it would
  // be due again at the next pass.
  EXPECT_EQ(cache, (AlarmList{{kNow + 1, "later"}}));
  EXPECT_TRUE(common::alarms::load_with_mtime(file_).read_error);

  // Adding has to know the stored list first. Writing without it would replace whatever is there,
  // so the add is refused.
  auto added = common::alarms::add_alarm(file_, {kNow, "x"});
  ASSERT_FALSE(added.ok());
  EXPECT_NE(added.error().find("cannot read"), std::string::npos);
}

TEST_F(Alarms, TraceLinesOnlyWhenTracing) {
  ASSERT_TRUE(common::alarms::write_back(file_, {{kNow - 5, "fire \"me\""}, {kNow + 5, "x"}}).ok());
  AlarmList cache = stored();
  testenv::ScopedEnv trace("ZUT_TRACE", "1");
  testing::internal::CaptureStderr();
  common::alarms::drain_due_into_cache(cache, "alpha", file_, spool_.insert(), fixed_clock);
  const std::string err = testing::internal::GetCapturedStderr();
  // The entry list quotes and escapes messages, while the [FIRE] line prints them raw. 1699999995
  // is kNow - 5, hence 22:13:15.
  EXPECT_EQ(err,
            "[DRAIN-DEBUG] called with 2 entries\n"
            "[DRAIN-DEBUG] now_secs()=1700000000, entries: [(1699999995, \"fire \\\"me\\\"\"), "
            "(1700000005, \"x\")]\n"
            "[FIRE] epoch=1699999995 target=2023-11-14T22:13:15+00:00 message=fire \"me\"\n"
            "[FIRE] spooled to alpha\n"
            "[DRAIN-DEBUG] fired=1, remaining=1\n");

  AlarmList empty;
  testing::internal::CaptureStderr();
  common::alarms::drain_due_into_cache(empty, "alpha", file_, spool_.insert(), fixed_clock);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[DRAIN-DEBUG] called with 0 entries\n[DRAIN-DEBUG] cache empty, returning early\n");
}

// Writers at once: twenty new-alarm runs side by side, and alarms falling
// due one after another while a listener fires them from its cache (reread
// when the file changes, as the poll does). Every alarm is kept, and each due
// alarm fires exactly once.
TEST_F(Alarms, ConcurrentWritersLoseNothingAndFireEachAlarmOnce) {
  constexpr int kAdders = 20;
  constexpr int kEach = 10;
  std::vector<std::thread> adders;
  // The file does not exist yet, so the threads also compete to create it. `a * kEach + i` gives
  // each alarm its own number, 0 to 199.
  for (int a = 0; a < kAdders; ++a) {
    adders.emplace_back([&, a] {
      for (int i = 0; i < kEach; ++i) {
        std::string message = "later-";
        message += std::to_string(a * kEach + i);
        EXPECT_TRUE(common::alarms::add_alarm(file_, {kNow + 3600, message}).ok());
      }
    });
  }
  for (auto& t : adders) t.join();
  // An add that wrote back a list read before another thread's add would drop that alarm, and the
  // count would fall short of 200.
  EXPECT_EQ(stored().size(), static_cast<std::size_t>(kAdders * kEach));

  // Clears the 200 future alarms, so the second half can end with an empty list.
  ASSERT_TRUE(common::alarms::write_back(file_, {}).ok());
  constexpr int kDue = 150;
  std::mutex fired_mutex;
  std::map<std::string, int> fired;
  auto record = [&](const std::string&, const std::string&,
                    const std::string& body) -> common::Status<std::string> {
    std::lock_guard lock(fired_mutex);
    // Cuts the message out from behind the "TIMED PULSE (...): " prefix, so the key is just
    // "due-7". The times contain colons but no "): ", so the first match is the end of the prefix.
    ++fired[body.substr(body.find("): ") + 3)];
    return common::Unit{};
  };
  std::atomic<bool> adding{true};
  std::thread listener([&] {
    AlarmList cache;
    std::optional<fs::file_time_type> seen;
    auto pass = [&] {
      auto loaded = common::alarms::load_with_mtime(file_);
      // `seen` starts empty, so the first pass loads the list. Later passes reload only when the
      // file's time has moved, and otherwise drain the cache left by the pass before.
      if (loaded.mtime != seen) {
        cache = loaded.alarms;
        seen = loaded.mtime;
      }
      common::alarms::drain_due_into_cache(cache, "alpha", file_, record, fixed_clock);
    };
    while (adding) pass();
    // An alarm can be added after the last looping pass has read the file but before `adding`
    // turns false, so one more pass runs after the flag is seen.
    pass();
  });
  // A failed add ends the adding, but the listener is joined before the test
  // fails: a thread left running would end the whole test program.
  bool added = true;
  for (int i = 0; i < kDue && added; ++i) {
    std::string message = "due-";
    message += std::to_string(i);
    // Due at kNow itself, so it may fire in the first pass that loads it while further adds are
    // still running.
    auto status = common::alarms::add_alarm(file_, {kNow, message});
    added = status.ok();
    EXPECT_TRUE(added) << message << ": " << (added ? "" : status.error());
  }
  adding = false;
  listener.join();
  ASSERT_TRUE(added);
  // A pass that found the file changed by a write in the same tick of the
  // clock may have left the last alarms to a later pass; one more fires them.
  AlarmList cache = stored();
  common::alarms::drain_due_into_cache(cache, "alpha", file_, record, fixed_clock);
  EXPECT_TRUE(stored().empty());
  // The size shows that no alarm was lost, and the counts below that none fired twice.
  ASSERT_EQ(fired.size(), static_cast<std::size_t>(kDue));
  for (const auto& [message, times] : fired) EXPECT_EQ(times, 1) << message;
}

// The list keeps the order of adding and is not sorted by time: epoch 2 stays ahead of epoch 1.
TEST_F(Alarms, AddAppendsAtTheEnd) {
  ASSERT_TRUE(common::alarms::add_alarm(file_, {2, "b"}).ok());
  ASSERT_TRUE(common::alarms::add_alarm(file_, {1, "a"}).ok());
  EXPECT_EQ(stored(), (AlarmList{{2, "b"}, {1, "a"}}));
}

TEST(AlarmListPath, LiesInTheHomesPulsesFolder) {
  testenv::TempDir tmp;
  testenv::ScopedEnv home("ZUT_HOME", platform::path_utf8(tmp.path() / "home"));
  EXPECT_EQ(common::alarms::alarm_list_path("alpha"), tmp.path() / "home" / "pulses" / "alpha.json");
  // Nothing else here makes the folder, so asking for the path must create it. write_back relies
  // on that, as it fails when the folder is missing.
  EXPECT_TRUE(fs::is_directory(tmp.path() / "home" / "pulses"));
}

}  // namespace
