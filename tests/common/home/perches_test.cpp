/*
 * Checks when a perch counts as online, which perches a listing returns, when a folder may be
 * removed, and what the sweep and the soft stop delete. Each test builds real perch folders under
 * a temporary home, calls one operation and then looks at the answer or at what is left on disk.
 * The rules build on each other: the sweep takes dead workers, but a folder without a record is
 * spared until the grace window has passed. That window is overridden per thread, so tests that
 * change it restore it through a guard.
 */
#include "common/home/perches.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/home/kezery.hpp"
#include "common/msg/sqlite.hpp"
#include "support/perch_home.hpp"

namespace {

namespace fs = std::filesystem;

using testenv::kDeadPid;
using testenv::live_pid;
using testenv::perch_record;
using testenv::write_file;


// Adds short forms that fix the state word of the record, so that a test names only the folder,
// the pid and the ready marker.
class PerchHome : public testenv::PerchHome {
 protected:
  // The pid is passed as JSON text, so a caller can give a bare number or a quoted word such as
  // "BUSY", which the online rule treats differently.
  fs::path listener(const fs::path& rel, const std::string& pid, bool ready = true) {
    return perch_as(rel, "listener", pid, ready);
  }
  fs::path worker(const fs::path& rel, const std::string& pid, bool ready) {
    return perch_as(rel, "working", pid, ready);
  }
};

// Keeps the order of the listing, so a test that compares without sorting also pins that order.
std::vector<std::string> names_of(const std::vector<common::perches::PerchEntry>& listing) {
  std::vector<std::string> names;
  for (const auto& e : listing) names.push_back(e.name);
  return names;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// ---- online test ----

TEST_F(PerchHome, OnlineRuleByReadyRecordAndPid) {
  struct Case {
    const char* name;
    std::string info;
    bool ready;
    bool online;
  };
  // Online takes a ready marker, a whole record with a known state, and a pid that is either a
  // live process or text. Text is not probed: the dead pid in quotes is online, the same digits as
  // a number are not. The unknown-state and not-utf8 rows use "BUSY", which would otherwise pass,
  // so just the state or the bad byte decides.
  const std::vector<Case> cases = {
      {"live-pid", perch_record("a", "listener", live_pid()), true, true},
      {"dead-pid", perch_record("a", "listener", kDeadPid), true, false},
      {"pid-zero", perch_record("a", "working", "0"), true, false},
      {"no-ready", perch_record("a", "listener", live_pid()), false, false},
      {"busy", perch_record("a", "listener", R"("BUSY")"), true, true},
      {"digits-as-text", perch_record("a", "listener", "\"" + kDeadPid + "\""), true, true},
      {"malformed", "{not json", true, false},
      {"unknown-state", perch_record("a", "sleeping", R"("BUSY")"), true, false},
      {"no-record", "", true, false},
      {"not-utf8", perch_record("a\xff", "listener", R"("BUSY")"), true, false},
  };
  for (const auto& c : cases) {
    fs::path dir = perch(c.name, c.info, c.ready);
    EXPECT_EQ(common::perches::is_perch_online_at(dir), c.online) << c.name;
    // These perches lie flat in the home, so asking by id must agree with asking by path.
    EXPECT_EQ(common::perches::is_perch_online(c.name), c.online) << c.name;
  }
  EXPECT_FALSE(common::perches::is_perch_online("nobody"));
  EXPECT_FALSE(common::perches::is_perch_online_at(kezery_ / "nobody"));
}

TEST_F(PerchHome, OnlineByIdLooksAtTheFlatFolderOnly) {
  // The folder is online when given by path, but an id is looked up as a flat folder, and there is
  // none of that name.
  fs::path nested = listener(fs::path("alpha") / "nested" / "alpha-psyche", R"("BUSY")");
  EXPECT_TRUE(common::perches::is_perch_online_at(nested));
  EXPECT_FALSE(common::perches::is_perch_online("alpha-psyche"));
}

// ---- listing ----

TEST_F(PerchHome, ListingFlatAndNested) {
  listener("alpha", live_pid());
  // A dead pid and no ready marker do not keep a perch out of the listing; being online is a
  // separate question.
  listener(fs::path("alpha") / "nested" / "alpha-w1", kDeadPid, false);
  auto listing = common::perches::enumerate_perches();
  // Compared unsorted on purpose: a nested perch follows the folder that holds it.
  ASSERT_EQ(names_of(listing), (std::vector<std::string>{"alpha", "alpha-w1"}));
  EXPECT_EQ(listing[0].path, kezery_ / "alpha");
  EXPECT_EQ(listing[1].path.parent_path().filename(), "nested");
  EXPECT_EQ(listing[1].info.kez_id, "alpha-w1");
}

TEST_F(PerchHome, ListingSkipsBrokenFoldersAndFiles) {
  listener("alpha", live_pid());
  listener("beta", kDeadPid, false);
  perch("bad", "{not json", true);
  perch("empty", "", true);
  // The record is fine here; the folder's name is not valid UTF-8, and that alone drops it.
  perch("odd\xff", perch_record("odd", "listener", R"("BUSY")"), true);
  write_file(kezery_ / ".registry", "not a folder");
  EXPECT_EQ(sorted(names_of(common::perches::enumerate_perches())),
            (std::vector<std::string>{"alpha", "beta"}));
}

TEST_F(PerchHome, NameIsTheFolderNotTheRecordId) {
  // The folder and the record disagree on the id. The entry is named after the folder and the
  // record's own id stays readable beside it.
  perch("alpha", perch_record("someone-else", "listener", R"("BUSY")"), true);
  auto listing = common::perches::enumerate_perches();
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0].name, "alpha");
  EXPECT_EQ(listing[0].info.kez_id, "someone-else");
}

TEST_F(PerchHome, NestedHidesFlatOfTheSameName) {
  // The same name exists flat and nested, and the listing must give one entry, the nested one.
  listener("alpha-psyche", R"("BUSY")");
  listener("alpha", R"("BUSY")");
  listener(fs::path("alpha") / "nested" / "alpha-psyche", R"("BUSY")");
  auto listing = common::perches::enumerate_perches();
  EXPECT_EQ(sorted(names_of(listing)), (std::vector<std::string>{"alpha", "alpha-psyche"}));
  for (const auto& e : listing) {
    if (e.name == "alpha-psyche") {
      EXPECT_EQ(e.path.parent_path().filename(), "nested");
    }
  }
}

// Only a nested perch whose record is whole hides its flat twin, and it
// does so even when a filter turns its record down.
TEST_F(PerchHome, OnlyAWholeNestedRecordHidesItsFlatTwin) {
  listener("alpha", R"("BUSY")");
  listener("alpha-psyche", R"("BUSY")");
  // The only record in this test with the "working" state, so the filter below turns down exactly
  // this one.
  worker(fs::path("alpha") / "nested" / "alpha-psyche", R"("BUSY")", true);
  listener("beta", R"("BUSY")");
  listener("beta-psyche", R"("BUSY")");
  perch(fs::path("beta") / "nested" / "beta-psyche", "{not json", true);
  const auto all = common::perches::enumerate_perches();
  ASSERT_EQ(sorted(names_of(all)),
            (std::vector<std::string>{"alpha", "alpha-psyche", "beta", "beta-psyche"}));
  for (const auto& e : all) {
    // Both sides must agree for each entry: only alpha-psyche comes from a nested folder, since
    // the nested beta-psyche is broken and leaves its flat twin visible.
    EXPECT_EQ(e.path.parent_path().filename() == "nested", e.name == "alpha-psyche") << e.path;
  }
  // The filter sees the text of the record and keeps it by returning true. The nested alpha-psyche
  // is dropped but still hides its flat twin, so the name is gone from the result altogether.
  const auto no_workers = common::perches::enumerate_perches_where(
      [](std::string_view text) { return text.find(R"("working")") == std::string_view::npos; });
  EXPECT_EQ(sorted(names_of(no_workers)),
            (std::vector<std::string>{"alpha", "beta", "beta-psyche"}));
}

TEST_F(PerchHome, NestedPerchesAreListedUnderAFolderWithoutRecord) {
  // An empty text means no record is written. The folder itself is not listed, yet its nested
  // perches are still found.
  perch("alpha", "", false);
  listener(fs::path("alpha") / "nested" / "alpha-w2", kDeadPid);
  // Two Selfs holding nested perches of one name keep both.
  listener("x", R"("BUSY")");
  listener(fs::path("x") / "nested" / "twin", R"("BUSY")");
  listener("y", R"("BUSY")");
  listener(fs::path("y") / "nested" / "twin", R"("BUSY")");
  // Nothing below a nested perch is looked at.
  listener(fs::path("x") / "nested" / "twin" / "nested" / "deep", R"("BUSY")");
  EXPECT_EQ(sorted(names_of(common::perches::enumerate_perches())),
            (std::vector<std::string>{"alpha-w2", "twin", "twin", "x", "y"}));
}

// ---- grace rule ----

// Restores the thread's default window when the test ends.
struct GraceWindow {
  // The destructor puts the default back even when a failed assertion leaves the scope early, so a
  // changed window cannot leak into a later test on this thread.
  explicit GraceWindow(std::optional<std::uint64_t> s) {
    common::perches::set_grace_window_override(s);
  }
  ~GraceWindow() { common::perches::set_grace_window_override(std::nullopt); }
};

TEST_F(PerchHome, GraceRule) {
  // Any record file, even an empty object, shows that creation got past its first step, so this
  // folder may go at once whatever its age.
  fs::path complete = perch("complete", "{}", false);
  // Without a record the folder may belong to a perch that is just being created, so its age
  // decides.
  fs::path fresh = perch("fresh", "", false);
  fs::path old = perch("old", "", false);
  // At 31 seconds the folder is past the default window but still inside the 60-second one used
  // further down, so it gives both answers.
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::seconds(31));
  fs::path future = perch("future", "", false);
  // A time in the future gives no usable age, and the folder counts as removable; otherwise a
  // wrong clock could keep it around for long.
  fs::last_write_time(future, fs::file_time_type::clock::now() + std::chrono::hours(1));

  EXPECT_TRUE(common::perches::safe_to_remove(complete));
  EXPECT_FALSE(common::perches::safe_to_remove(fresh));
  EXPECT_TRUE(common::perches::safe_to_remove(old));
  EXPECT_TRUE(common::perches::safe_to_remove(future));
  EXPECT_TRUE(common::perches::safe_to_remove(kezery_ / "gone"));
  {
    GraceWindow window(60);
    EXPECT_FALSE(common::perches::safe_to_remove(fresh));
    EXPECT_FALSE(common::perches::safe_to_remove(old));
    EXPECT_TRUE(common::perches::safe_to_remove(complete));
  }
  {
    GraceWindow window(0);
    // With a window of zero even a folder made a moment ago is old enough.
    EXPECT_TRUE(common::perches::safe_to_remove(fresh));
    // Another thread keeps the default window.
    bool other = true;
    // The flag starts as true, so false can only come from the call, and the join makes it safe to
    // read the result.
    std::thread([&] { other = common::perches::safe_to_remove(fresh); }).join();
    EXPECT_FALSE(other);
  }
  // The guard's scope has ended, so the default window applies to this thread again.
  EXPECT_FALSE(common::perches::safe_to_remove(fresh));
}

// ---- sweep ----

TEST_F(PerchHome, SweepRemovesDeadNestedWorkersOnce) {
  listener("alpha", live_pid());
  fs::path w3 = worker(fs::path("alpha") / "nested" / "alpha-w3", kDeadPid, true);
  EXPECT_EQ(common::perches::sweep_own_orphaned_workers("alpha"), 1u);
  EXPECT_FALSE(fs::exists(w3));
  EXPECT_TRUE(fs::exists(kezery_ / "alpha" / "info.json"));
  // A second sweep finds nothing to do and reports zero, so the count covers folders removed by
  // that call.
  EXPECT_EQ(common::perches::sweep_own_orphaned_workers("alpha"), 0u);
}

// A spool that another process has open (SQLite opens its files without
// letting others delete them, on Windows) leaves the perch whole: the sweep
// tries again for a moment, then keeps it for a later sweep, never half of it.
TEST_F(PerchHome, APerchWhoseSpoolIsOpenElsewhereGoesWholeOrStaysWhole) {
  listener("alpha", live_pid());
  const fs::path w3 = worker(fs::path("alpha") / "nested" / "alpha-w3", kDeadPid, true);
  auto opened = common::sqlite::Connection::open(w3 / "spool.db");
  ASSERT_TRUE(opened.ok());
  // Held in an optional so that the connection can be closed early, from another thread, by a
  // reset.
  std::optional<common::sqlite::Connection> spool(std::move(opened).value());
  const auto swept = common::perches::sweep_own_orphaned_workers("alpha");
  // Both outcomes are accepted because systems differ on deleting an open file. If the perch was
  // kept, the record and the spool must both still be there; if it was counted, the whole folder
  // must be gone.
  if (swept == 0) {
    for (const char* name : {"info.json", "spool.db"}) {
      EXPECT_TRUE(fs::exists(w3 / name)) << name;
    }
  } else {
    EXPECT_FALSE(fs::exists(w3));
  }
  // Closed during the sweep's retries: it goes in that same sweep.
  std::thread closer;
  if (fs::exists(w3)) {
    closer = std::thread([&] {
      // The delay lets the sweep below start while the spool is still open. The sweep's retries
      // must last longer than this for it to succeed.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      spool.reset();
    });
    // A non-fatal check, so that the join below is still reached; destroying a thread that was not
    // joined would end the process.
    EXPECT_EQ(common::perches::sweep_own_orphaned_workers("alpha"), 1u);
    closer.join();
    EXPECT_FALSE(fs::exists(w3));
  }
  EXPECT_TRUE(fs::exists(kezery_ / "alpha" / "info.json"));
}

TEST_F(PerchHome, SweepKeepsLiveWorkersAndOtherAgentsPerches) {
  listener("alpha", live_pid());
  // As dead as the workers below, but its name is not a worker's, so the sweep leaves it.
  fs::path psyche = listener(fs::path("alpha") / "nested" / "alpha-psyche", kDeadPid, false);
  fs::path w1 = worker(fs::path("alpha") / "nested" / "alpha-w1", kDeadPid, true);
  fs::path w2 = worker(fs::path("alpha") / "nested" / "alpha-w2", live_pid(), true);
  // A dead worker in a flat folder is swept as well, so this one and alpha-w1 make up the count of
  // two.
  fs::path flat_w7 = worker("alpha-w7", kDeadPid, false);
  fs::path flat_live = worker("alpha-w8", live_pid(), true);
  // Lies under another agent's folder, which sweeping alpha must not enter.
  fs::path other_nested = worker(fs::path("beta") / "nested" / "beta-w1", kDeadPid, false);
  // Begins with "alpha-w", but what follows is "est-w1" and not a number, so it is not taken for a
  // worker of alpha.
  fs::path look_alike = worker("alpha-west-w1", kDeadPid, false);
  fs::path not_digits = worker("alpha-w7x", kDeadPid, false);
  fs::path no_number = worker("alpha-w", kDeadPid, false);
  fs::path upper = worker("alpha-W9", kDeadPid, false);

  EXPECT_EQ(common::perches::sweep_own_orphaned_workers("alpha"), 2u);
  EXPECT_FALSE(fs::exists(w1));
  EXPECT_FALSE(fs::exists(flat_w7));
  for (const auto& kept : {psyche, w2, flat_live, other_nested, look_alike, not_digits, no_number,
                           upper, kezery_ / "alpha"}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
}

TEST_F(PerchHome, SweepSparesAWorkerBeingCreated) {
  // There is no record yet, and the ready marker does not change that: the grace window protects
  // the folder.
  fs::path nested = perch(fs::path("me") / "nested" / "me-w1", "", true);
  fs::path flat = perch("me-w2", "", false);
  // Has a record file, though an unreadable one, so the grace window does not apply and it goes in
  // the first sweep.
  fs::path broken = perch(fs::path("me") / "nested" / "me-w3", "{not json", false);
  EXPECT_EQ(common::perches::sweep_own_orphaned_workers("me"), 1u);
  EXPECT_FALSE(fs::exists(broken));
  EXPECT_TRUE(fs::exists(nested));
  EXPECT_TRUE(fs::exists(flat));

  // With no window left, the two folders spared before are removed, which shows that their age
  // alone had kept them.
  GraceWindow window(0);
  EXPECT_EQ(common::perches::sweep_own_orphaned_workers("me"), 2u);
  EXPECT_FALSE(fs::exists(nested));
  EXPECT_FALSE(fs::exists(flat));
}

TEST_F(PerchHome, SweepRefusesAnIdThatIsNoFolderName) {
  // "..": the nested phase would otherwise walk <home>/nested.
  fs::path outside = tmp_.path() / "home" / "nested" / "..-w1";
  fs::create_directories(outside);
  write_file(outside / "info.json", perch_record("..-w1", "working", kDeadPid));
  EXPECT_EQ(common::perches::sweep_own_orphaned_workers(".."), 0u);
  EXPECT_EQ(common::perches::sweep_own_orphaned_workers(""), 0u);
  EXPECT_TRUE(fs::exists(outside));
}

// ---- soft stop ----

TEST_F(PerchHome, SoftStopRemovesMarkersAndQueuedMessagesOnly) {
  fs::path dir = listener("alpha", live_pid());
  // Mixes markers that must go with files that must stay, including message names with another
  // ending or in upper case.
  for (const char* f : {"poison", ".idle-ready", ".has-messages", "spool.db", "inbox/a.msg",
                        "inbox/b.txt", "inbox/c.MSG"}) {
    write_file(dir / f, "x");
  }
  // A folder whose name ends like a message. Only files are removed from the inbox, so it stays.
  fs::create_directories(dir / "inbox" / "d.msg");
  ASSERT_TRUE(common::perches::is_perch_online_at(dir));

  common::perches::soft_stop_perch(dir);
  for (const char* gone : {"ready", "poison", ".idle-ready", ".has-messages", "inbox/a.msg"}) {
    EXPECT_FALSE(fs::exists(dir / gone)) << gone;
  }
  for (const char* kept : {"info.json", "spool.db", "inbox/b.txt", "inbox/c.MSG", "inbox/d.msg"}) {
    EXPECT_TRUE(fs::exists(dir / kept)) << kept;
  }
  // The pid in the record is still alive; without the ready marker the perch is offline all the
  // same.
  EXPECT_FALSE(common::perches::is_perch_online_at(dir));
  // The record is untouched, so a stopped perch can still be listed.
  EXPECT_EQ(names_of(common::perches::enumerate_perches()), (std::vector<std::string>{"alpha"}));

  fs::path bare = perch("bare", "", false);
  // Neither an empty folder nor a missing one is an error, and the call does not create anything
  // in its place.
  common::perches::soft_stop_perch(bare);
  common::perches::soft_stop_perch(kezery_ / "missing");
  EXPECT_TRUE(fs::is_empty(bare));
  EXPECT_FALSE(fs::exists(kezery_ / "missing"));
}

}  // namespace
