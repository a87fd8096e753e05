/*
 * Checks the helpers behind the poll command: which dropped files to announce, when a wait ends,
 * how a poll's arguments are rebuilt for its successor, when a marker calls for another look, and
 * whether the process is a handoff child. The drop tests carry one EmittedSet from call to call,
 * so each expectation depends on the calls before it. The deadline and marker tables feed in fixed
 * times, and a separate test reads the real clocks. The rewrite test goes through the real command
 * line parser, so it fails when writer and parser drift apart.
 */
#include "kez/poll_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "platform/path_text.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kez::poll_support::DropEntry;
using kez::poll_support::EmittedSet;

// Leaves the versions out, so that a test can state which files are remembered without spelling
// out their size or write time.
std::set<std::string> paths(const EmittedSet& emitted) {
  std::set<std::string> out;
  for (const auto& [path, version] : emitted) out.insert(path);
  return out;
}

TEST(DedupeDrops, AnnouncesEachFileOnceWhileItStays) {
  const DropEntry commune{"commune", "C:/x/.claude/alpha-commune.md"};
  const DropEntry signoff{"signoff", "C:/x/.claude/alpha-signoff.md"};
  EmittedSet emitted;
  EXPECT_EQ(kez::poll_support::dedupe_drops(emitted, {commune, signoff}),
            (std::vector<DropEntry>{commune, signoff}));
  EXPECT_EQ(paths(emitted), (std::set<std::string>{commune.path, signoff.path}));
  // Both still there: nothing new; one gone: forgotten, the other kept.
  EXPECT_TRUE(kez::poll_support::dedupe_drops(emitted, {commune, signoff}).empty());
  // signoff is known already, so nothing is returned, yet the call still changes the set: commune
  // is not in the list and is dropped from it.
  EXPECT_TRUE(kez::poll_support::dedupe_drops(emitted, {signoff}).empty());
  EXPECT_EQ(paths(emitted), std::set<std::string>{signoff.path});
}

TEST(DedupeDrops, FileThatComesBackIsAnnouncedAgain) {
  const DropEntry commune{"commune", "/p/.claude/alpha-commune.md"};
  EmittedSet emitted;
  EXPECT_EQ(kez::poll_support::dedupe_drops(emitted, {commune}).size(), 1u);
  // An empty list means that every file is gone. The call must still run its clean-up, because
  // only an emptied set lets the same path count as new in the next call.
  EXPECT_TRUE(kez::poll_support::dedupe_drops(emitted, {}).empty());
  EXPECT_TRUE(emitted.empty());
  EXPECT_EQ(kez::poll_support::dedupe_drops(emitted, {commune}),
            std::vector<DropEntry>{commune});
  EXPECT_TRUE(kez::poll_support::dedupe_drops(emitted, {commune}).empty());
  EXPECT_EQ(paths(emitted), std::set<std::string>{commune.path});
}

// A file that changed since it was announced is announced again, once for
// each change: what Self added waits for no new listener.
TEST(DedupeDrops, FileThatChangedIsAnnouncedAgain) {
  const DropEntry first{"commune", "/p/.claude/alpha-commune.md", {1, 7, 10, {}}};
  DropEntry appended = first;
  appended.version.size = 25;
  appended.version.written += std::chrono::seconds(1);
  // Size and write time stay those of appended, so the file id alone has to reveal that another
  // file now sits at the path.
  DropEntry renamed_over = appended;
  renamed_over.version.file_id = 8;
  // Built from first, not from renamed_over, which comes before it in the loop. Against that entry
  // the size goes back from 25 to first's value, the file id changes back too, and the write time
  // moves from 1 s to 2 s after first's.
  DropEntry rewritten = first;
  rewritten.version.written += std::chrono::seconds(2);
  EmittedSet emitted;
  for (const auto& entry : {first, appended, renamed_over, rewritten}) {
    EXPECT_EQ(kez::poll_support::dedupe_drops(emitted, {entry}), std::vector<DropEntry>{entry});
    // The silent second call shows that the first one stored the new version in place of the old.
    // If the old one stayed, the same change would be announced on every call.
    EXPECT_TRUE(kez::poll_support::dedupe_drops(emitted, {entry}).empty());
  }
}

TEST(LoopDeadline, EarlierOfBaseAndNextAlarm) {
  using kez::poll_support::compute_loop_deadline_at;
  const auto now = std::chrono::steady_clock::now();
  // Alarms are wall-clock seconds while the deadline is on the steady clock, so just the distance
  // alarm - wall carries over. With wall + 2 that is 2 s: it beats a base of 5000 ms and loses to
  // one of 500 ms. Passing in both clock readings makes exact comparison possible.
  const std::int64_t wall = 1'700'000'000;
  const auto max = kez::poll_support::Deadline::max();
  struct Case {
    std::uint64_t base_ms;
    std::optional<std::int64_t> alarm;
    kez::poll_support::Deadline expected;
  };
  // The extreme rows guard the arithmetic. UINT64_MAX does not fit a signed 64-bit count, and
  // INT64_MIN - wall would overflow if subtracted plainly; the first must end at max and the
  // second at now.
  const Case cases[] = {
      {1000, std::nullopt, now + 1000ms},
      {500, wall + 2, now + 500ms},      // alarm later than the base
      {5000, wall + 2, now + 2s},        // alarm first
      {5000, wall, now},                 // due now: no wait
      {5000, wall - 3600, now},          // overdue: no wait
      {0, wall + 10, now},
      {UINT64_MAX, std::nullopt, max},   // saturates instead of wrapping
      {UINT64_MAX, INT64_MAX, max},
      {UINT64_MAX, wall + 60, now + 60s},
      {250, INT64_MIN, now},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute_loop_deadline_at(c.base_ms, c.alarm, now, wall), c.expected)
        << c.base_ms << " " << (c.alarm ? std::to_string(*c.alarm) : "none");
  }
}

TEST(LoopDeadline, ReadsTheClocks) {
  const auto before = std::chrono::steady_clock::now();
  // The clock is read somewhere between before and after, so the result must lie between those two
  // plus 1000 ms. This bracket holds however slowly the test runs.
  const auto d = kez::poll_support::compute_loop_deadline(1000, std::nullopt);
  const auto after = std::chrono::steady_clock::now();
  EXPECT_GE(d, before + 1000ms);
  EXPECT_LE(d, after + 1000ms);
  // An alarm due now ends the wait at once.
  const auto now_wall = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  // now_wall is cut to whole seconds, so the alarm is due or slightly overdue by the time of the
  // call. The steady clock is read again afterwards, which lets a deadline equal to the call's own
  // reading pass.
  const auto due_now = kez::poll_support::compute_loop_deadline(5000, now_wall);
  EXPECT_LE(due_now, std::chrono::steady_clock::now());
}

// The successor must get every argument the poll was given: what it parses
// from the rewritten line is the poll's own command, whatever was set.
TEST(ArgvRewrite, TheSuccessorParsesThePollsOwnCommand) {
  using kez::poll_support::argv_rewrite;
  auto poll = [](auto&& change) {
    cli::cmd::Poll c;
    c.id = "scratch";
    c.mode = "listen";
    c.timeout = 500;
    change(c);
    return c;
  };
  const std::vector<cli::cmd::Poll> cases = {
      poll([](cli::cmd::Poll&) {}),
      poll([](cli::cmd::Poll& c) { c.live = true; }),
      poll([](cli::cmd::Poll& c) { c.psyche = true; c.live = true; }),
      poll([](cli::cmd::Poll& c) {
        c.setup = true;
        c.session_id = "0b7e5a3c-1d2e-4f60-8a9b-0c1d2e3f4a5b";
        c.timeout = 20;
      }),
      poll([](cli::cmd::Poll& c) {
        c.psyche = true;
        c.pulse_interval = 0;
        c.once = true;
      }),
      poll([](cli::cmd::Poll& c) { c.once = true; c.pulse_interval = 3600; }),
      // Values and ids that look like options.
      poll([](cli::cmd::Poll& c) { c.id = "-x"; c.session_id = "--once"; }),
      poll([](cli::cmd::Poll& c) { c.mode = "capsule"; c.timeout = UINT64_MAX; }),
  };
  for (const auto& c : cases) {
    // The parser expects the program name first, and argv_rewrite returns only what follows it.
    std::vector<std::string> line{"kez"};
    for (const auto& a : argv_rewrite(c)) line.push_back(a);
    auto parsed = cli::parse_cli(line);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    ASSERT_TRUE(parsed->command.has_value());
    const auto* back = std::get_if<cli::cmd::Poll>(&*parsed->command);
    ASSERT_NE(back, nullptr);
    // Compares the whole command, so an option lost in the rewrite shows up in any case that sets
    // it to something other than its default.
    EXPECT_EQ(*back, c) << testing::PrintToString(line);
  }
}

TEST(MarkerWatch, LooksWhenTheMarkerMovedOrIsTooCloseToTheLastLook) {
  using kez::poll_support::MarkerWatch;
  using Time = MarkerWatch::Time;
  const Time t0 = Time::clock::now();
  // An unchanged marker is looked at again while the look started no more than kSlack after the
  // marker's time: a gap of exactly kSlack is due, 1 ms more is not. A touch that close could have
  // come after the look without showing a different time.
  const auto slack = MarkerWatch::kSlack;
  struct Case {
    const char* what;
    std::optional<Time> seen;      // at the last look (nothing: no look yet)
    Time look_started;
    std::optional<Time> now_seen;  // the marker now
    bool due;
  };
  const std::vector<Case> cases = {
      {"no marker", t0, t0 + 5s, std::nullopt, false},
      {"same marker, well before the look", t0, t0 + slack + 1ms, t0, false},
      {"same marker, the touch may have followed the look", t0, t0 + slack, t0, true},
      {"same marker, after the look started", t0 + 2s, t0 + 1s, t0 + 2s, true},
      {"a newer marker", t0, t0 + 5s, t0 + 4s, true},
      {"an older marker", t0, t0 + 5s, t0 - 5s, true},
      {"a marker that was absent at the look", std::nullopt, t0 + 5s, t0, true},
  };
  for (const auto& c : cases) {
    MarkerWatch watch;
    watch.looked(c.seen, c.look_started);
    EXPECT_EQ(watch.look_due(c.now_seen), c.due) << c.what;
  }
  // looked() is never called on this one, so there is nothing to compare with: a marker that
  // exists is due, and a missing one still is not.
  MarkerWatch fresh;
  EXPECT_TRUE(fresh.look_due(t0)) << "a marker before the first look";
  EXPECT_FALSE(fresh.look_due(std::nullopt));
}

TEST(HandoffChild, PresenceOfTheVariableWhateverItsValue) {
  {
    // Removes the variable for this block, so the result does not depend on the environment the
    // tests were started from.
    testenv::ScopedEnv unset("KEZ_HANDOFF_CHILD", std::nullopt);
    EXPECT_FALSE(kez::poll_support::is_handoff_child());
  }
  // The empty string and "0" are the values that a check of the content, rather than of presence,
  // would take for no.
  for (const char* value : {"", "0", "1"}) {
    testenv::ScopedEnv set("KEZ_HANDOFF_CHILD", value);
    EXPECT_TRUE(kez::poll_support::is_handoff_child()) << value;
  }
}

}  // namespace
