#include "common/msg/perch_lookup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "common/base/json.hpp"
#include "common/home/perch_pid.hpp"
#include "common/home/perches.hpp"
#include "common/home/project_history.hpp"
#include "common/msg/session_cache.hpp"
#include "platform/path_text.hpp"
#include "support/perch_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace pl = common::perch_lookup;
using testenv::kDeadPid;
using testenv::perch_record;
using testenv::write_file;

class HookPerchLookup : public testenv::PerchHome {
 protected:
  // The remembered answer "no perch" for `owner`, as the signal reads now.
  std::string none_line(const std::string& owner) {
    return owner + " /none " + testenv::read_text(kezery_ / ".perch-change") + "\n";
  }
};
TEST_F(HookPerchLookup, SessionCacheIsRemoved) {
  write_file(kezery_ / ".session-cache", "x");
  common::session_cache::clear();
  EXPECT_FALSE(fs::exists(kezery_ / ".session-cache"));
  common::session_cache::clear();
}

// ---- perch of the owning process ----

TEST_F(HookPerchLookup, OwnerLookupTakesAPerchInServiceThatIsNoPsyche) {
  const std::string owner = ",\"parent_pid\":4242";
  perch("psy", perch_record("psy", "psyche", R"("BUSY")", owner), true);
  perch("spine", perch_record("spine", "spine", R"("BUSY")", owner), true);
  perch("stopped", perch_record("stopped", "listener", R"("BUSY")", owner), false);
  perch("other", perch_record("other", "listener", R"("BUSY")", ",\"parent_pid\":4243"), true);
  perch("none", perch_record("none", "listener", R"("BUSY")"), true);
  EXPECT_EQ(pl::find_perch_by_owner_pid(4242), std::nullopt);

  // A dead pid still counts: only `ready` and the owner are looked at.
  perch("mine", perch_record("mine-id", "live", kDeadPid, owner), true);
  EXPECT_EQ(pl::find_perch_by_owner_pid(4242), "mine-id");
  EXPECT_EQ(pl::find_perch_by_owner_pid(std::nullopt), std::nullopt);
}

TEST_F(HookPerchLookup, OwnerLookupTakesTheFirstInListingOrder) {
  const std::string owner = ",\"parent_pid\":4242";
  perch("one", perch_record("one", "listener", R"("BUSY")", owner), true);
  perch("two", perch_record("two", "listener", R"("BUSY")", owner), true);
  perch(fs::path("two") / "nested" / "three", perch_record("three", "working", "0", owner), true);
  auto listing = common::perches::enumerate_perches();
  ASSERT_EQ(listing.size(), 3u);
  EXPECT_EQ(pl::find_perch_by_owner_pid(4242), listing.front().info.kez_id);
}

// The look-up remembers its answer; a remembered answer is taken only while
// the record still says the same, and a wrong or foreign one never misleads.
TEST_F(HookPerchLookup, OwnerLookupRemembersAndRechecksItsAnswer) {
  const fs::path cache = kezery_ / ".session-cache";
  const std::string owner = ",\"parent_pid\":4242";
  perch("mine", perch_record("mine-id", "live", R"("BUSY")", owner), true);
  perch("peer", perch_record("peer", "listener", R"("BUSY")", ",\"parent_pid\":77"), true);
  EXPECT_EQ(pl::find_perch_by_owner_pid(4242), "mine-id");
  EXPECT_EQ(testenv::read_text(cache), "4242 mine\n");

  // An answer for another owner is not taken, and both are kept.
  EXPECT_EQ(pl::find_perch_by_owner_pid(77), "peer");
  EXPECT_EQ(testenv::read_text(cache), "4242 mine\n77 peer\n");

  struct Case {
    const char* what;
    std::function<void()> change;
    std::optional<std::string> expected;
    std::string cache_after;
  };
  const std::vector<Case> cases = {
      {"the perch stopped", [&] { fs::remove(kezery_ / "mine" / "ready"); }, std::nullopt,
       "77 peer\n"},
      {"another perch of the session took over",
       [&] {
         fs::remove(kezery_ / "mine" / "ready");
         perch("next", perch_record("next-id", "live", R"("BUSY")", owner), true);
       },
       "next-id", "77 peer\n4242 next\n"},
      {"the record now names another owner",
       [&] {
         perch("mine", perch_record("mine-id", "live", R"("BUSY")", ",\"parent_pid\":9"), true);
       },
       std::nullopt, "77 peer\n"},
      {"the perch became a psyche",
       [&] { perch("mine", perch_record("mine-id", "psyche", R"("BUSY")", owner), true); },
       std::nullopt, "77 peer\n"},
      {"the folder is gone", [&] { fs::remove_all(kezery_ / "mine"); }, std::nullopt, "77 peer\n"},
      {"the record is damaged", [&] { write_file(kezery_ / "mine" / "info.json", "{\"kez_id\":"); },
       std::nullopt, "77 peer\n"},
      {"the cache points elsewhere",
       [&] {
         write_file(cache, "4242 peer\n4242 ../../outside\n");
         perch("mine", perch_record("mine-id", "live", R"("BUSY")", owner), true);
       },
       "mine-id", "4242 mine\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(kezery_);
    perch("mine", perch_record("mine-id", "live", R"("BUSY")", owner), true);
    perch("peer", perch_record("peer", "listener", R"("BUSY")", ",\"parent_pid\":77"), true);
    write_file(cache, "4242 mine\n77 peer\n");
    c.change();
    EXPECT_EQ(pl::find_perch_by_owner_pid(4242), c.expected);
    EXPECT_EQ(testenv::read_text(cache), c.cache_after + (c.expected ? "" : none_line("4242")));
  }
}

// A session that owns no perch remembers that answer, and gives it again
// without a search only while no writer of perches has moved the signal.
TEST_F(HookPerchLookup, NoPerchIsGivenAgainUntilAWriterOfPerchesMovesTheSignal) {
  const fs::path cache = kezery_ / ".session-cache";
  const std::string owner = ",\"parent_pid\":4242";
  const std::string record = perch_record("mine-id", "live", R"("BUSY")", owner);
  perch("peer", perch_record("peer", "listener", R"("BUSY")", ",\"parent_pid\":77"), true);
  EXPECT_EQ(pl::find_perch_by_owner_pid(4242), std::nullopt);
  EXPECT_EQ(testenv::read_text(cache), none_line("4242"));
  // Files put in place behind the writers' back are not searched for: that
  // search is what the answer saves.
  write_file(kezery_ / "mine" / "info.json", record);
  write_file(kezery_ / "mine" / "ready", "");
  EXPECT_EQ(pl::find_perch_by_owner_pid(4242), std::nullopt);
  // The answer holds for its owner only.
  EXPECT_EQ(pl::find_perch_by_owner_pid(77), "peer");

  const fs::path mine = kezery_ / "mine";
  struct Case {
    const char* what;
    std::function<void()> make;  // the perch of 4242, the last step by a writer
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a record written",
       [&] {
         write_file(mine / "ready", "");
         EXPECT_TRUE(common::perches::write_perch_record(mine / "info.json", record).ok());
       },
       "mine-id"},
      {"a ready marker made",
       [&] {
         write_file(mine / "info.json", record);
         EXPECT_TRUE(common::perches::mark_perch_ready(mine));
       },
       "mine-id"},
      {"a listener's record edit",
       [&] {
         write_file(mine / "info.json", record);
         write_file(mine / "ready", "");
         common::perch_pid::mark_busy(mine / "info.json");
       },
       "mine-id"},
      {"a project history entry",
       [&] {
         write_file(mine / "info.json", record);
         write_file(mine / "ready", "");
         EXPECT_TRUE(
             common::project_history::append_project_history("mine", {"proj"}, std::nullopt));
       },
       "mine-id"},
      {"a sweep that uncovers a flat perch",
       [&] {
         // A dead worker nested under `self` hides the flat perch of its name.
         write_file(kezery_ / "self-w1" / "info.json",
                    perch_record("self-w1", "listener", R"("BUSY")", owner));
         write_file(kezery_ / "self-w1" / "ready", "");
         const fs::path worker = kezery_ / "self" / "nested" / "self-w1";
         write_file(worker / "info.json", perch_record("self-w1", "working", kDeadPid));
         write_file(worker / "ready", "");
         EXPECT_EQ(common::perches::sweep_own_orphaned_workers("self"), 1u);
       },
       "self-w1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(kezery_);
    perch("peer", perch_record("peer", "listener", R"("BUSY")", ",\"parent_pid\":77"), true);
    ASSERT_EQ(pl::find_perch_by_owner_pid(4242), std::nullopt);
    ASSERT_EQ(testenv::read_text(cache), none_line("4242"));
    c.make();
    EXPECT_EQ(pl::find_perch_by_owner_pid(4242), c.expected);
  }

  // A signal that cannot be read is never taken to match.
  fs::remove_all(kezery_);
  perch("peer", perch_record("peer", "listener", R"("BUSY")", ",\"parent_pid\":77"), true);
  ASSERT_EQ(pl::find_perch_by_owner_pid(4242), std::nullopt);
  fs::remove(kezery_ / ".perch-change");
  fs::create_directories(kezery_ / ".perch-change" / "in-the-way");
  write_file(mine / "info.json", record);
  write_file(mine / "ready", "");
  EXPECT_EQ(pl::find_perch_by_owner_pid(4242), "mine-id");

  // Nor is one that fails its check, though a remembered answer names it: the
  // signal is written in place, so a reading in the middle of a change meets
  // a mix of two texts; a text of an earlier version has no check. Either is
  // replaced by a whole text, which then holds.
  fs::remove_all(kezery_);
  perch("peer", perch_record("peer", "listener", R"("BUSY")", ",\"parent_pid\":77"), true);
  ASSERT_EQ(pl::find_perch_by_owner_pid(4242), std::nullopt);
  std::string mixed = testenv::read_text(kezery_ / ".perch-change");
  mixed[mixed.size() / 3] = mixed[mixed.size() / 3] == '1' ? '2' : '1';
  for (const std::string& text : {mixed, std::string("1797534932714535271-7250")}) {
    SCOPED_TRACE(text);
    fs::remove_all(mine);
    write_file(kezery_ / ".perch-change", text);
    write_file(cache, "4242 /none " + text + "\n");
    write_file(mine / "info.json", record);
    write_file(mine / "ready", "");
    EXPECT_EQ(pl::find_perch_by_owner_pid(4242), "mine-id");
    const auto whole = common::perches::perch_change_signal();
    ASSERT_TRUE(whole.has_value());
    EXPECT_NE(*whole, text);
    EXPECT_EQ(common::perches::perch_change_signal(), whole);
  }
}

// Perches made while look-ups of their owner search: whatever a search that
// overlaps the making gives, the look-up after the perch is in place finds
// it. Changes to other perches just before keep the look-ups searching, and
// many other perches make each search long enough to overlap.
TEST_F(HookPerchLookup, APerchMadeDuringASearchIsFoundByTheNextLookUp) {
  for (int i = 0; i < 300; ++i) {
    const std::string id = "peer-" + std::to_string(i);
    write_file(kezery_ / id / "info.json",
               perch_record(id, "listener", R"("BUSY")", ",\"parent_pid\":77"));
    write_file(kezery_ / id / "ready", "");
  }
  common::perches::note_perch_change();
  const std::string owner = ",\"parent_pid\":4242";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string id = "mine-" + std::to_string(round);
    ASSERT_EQ(pl::find_perch_by_owner_pid(4242), std::nullopt);
    std::atomic<bool> made{false};
    std::thread maker([&] {
      for (int other = 0; other < 10; ++other) {
        common::perches::note_perch_change();
        std::this_thread::sleep_for(std::chrono::microseconds(100 + 20 * round));
      }
      perch(id, perch_record(id, "live", R"("BUSY")", owner), true);
      made = true;
    });
    while (!made) (void)pl::find_perch_by_owner_pid(4242);
    maker.join();
    EXPECT_EQ(pl::find_perch_by_owner_pid(4242), id);
    fs::remove_all(kezery_ / id);
  }
}

// The search parses only records that hold the owner's number as a whole
// number; what it finds must still be what the whole listing would give.
TEST_F(HookPerchLookup, OwnerSearchSkipsRecordsWithoutTheNumberAndKeepsTheListingRules) {
  perch("longer", perch_record("longer", "listener", R"("BUSY")", ",\"parent_pid\":4242"), true);
  perch("prefix", perch_record("prefix", "listener", R"("BUSY")", ",\"parent_pid\":421"), true);
  perch("elsewhere",
        perch_record("elsewhere", "listener", "42", ",\"parent_pid\":7,\"cwd\":\"/w/42\""), true);
  EXPECT_EQ(pl::find_perch_by_owner_pid(42), std::nullopt);
  perch("spaced", perch_record("spaced-id", "listener", R"("BUSY")", ", \"parent_pid\" : 42 "),
        true);
  EXPECT_EQ(pl::find_perch_by_owner_pid(42), "spaced-id");

  // A nested perch of the same name hides the flat one even when its own
  // record, which names no owner, is never parsed by the search...
  fs::remove_all(kezery_);
  perch("x", perch_record("x", "listener", R"("BUSY")", ",\"parent_pid\":42"), true);
  perch(fs::path("top") / "nested" / "x", perch_record("x", "working", "0"), true);
  EXPECT_EQ(pl::find_perch_by_owner_pid(42), std::nullopt);
  // ...and no longer once that record is damaged and so not listed.
  perch(fs::path("top") / "nested" / "x", "{\"kez_id\":", true);
  EXPECT_EQ(pl::find_perch_by_owner_pid(42), "x");
}

TEST_F(HookPerchLookup, OwnerLookupFindsANestedPerchAgain) {
  const std::string owner = ",\"parent_pid\":4242";
  perch("top", perch_record("top", "listener", R"("BUSY")"), true);
  perch(fs::path("top") / "nested" / "inner", perch_record("inner-id", "listener", "0", owner),
        true);
  EXPECT_EQ(pl::find_perch_by_owner_pid(4242), "inner-id");
  EXPECT_EQ(testenv::read_text(kezery_ / ".session-cache"), "4242 top/nested/inner\n");
  EXPECT_EQ(pl::find_perch_by_owner_pid(4242), "inner-id");
}

}  // namespace

// ---- perch of a session ----

namespace session_lookup {
namespace {

const std::string kNew = "6f1d2c1e-3b7a-4c55-9d7e-0a1b2c3d4e5f";

std::string record_with_session(const std::string& id, const std::string& state,
                                const std::string& session, const std::string& extra = "") {
  std::string record = perch_record(id, state, R"("BUSY")", extra);
  const std::string from = R"("session_id":"s1")";
  record.replace(record.find(from), from.size(), "\"session_id\":\"" + session + "\"");
  return record;
}

}  // namespace
}  // namespace session_lookup

TEST_F(HookPerchLookup, SessionLookupTakesTheKeptPerchRecordingTheSession) {
  using session_lookup::kNew;
  using session_lookup::record_with_session;
  perch("psy", record_with_session("psy", "psyche", kNew), true);
  perch("off", record_with_session("off", "listener", kNew), false);
  perch("other", record_with_session("other", "listener", "another"), true);
  perch("blank", record_with_session("blank", "listener", ""), true);
  EXPECT_EQ(pl::find_perch_by_session_only(kNew), std::nullopt);
  // The empty id is no session: records without one never match it.
  EXPECT_EQ(pl::find_perch_by_session_only(""), std::nullopt);

  perch("mine", record_with_session("mine-id", "live", kNew), true);
  EXPECT_EQ(pl::find_perch_by_session_only(kNew), "mine-id");
  const fs::path cache = kezery_ / ".session-cache";
  EXPECT_EQ(testenv::read_text(cache), "session=" + kNew + " mine\n");
  // The answer is checked against the record before it is given again.
  perch("mine", record_with_session("mine-id", "live", "moved-on"), true);
  EXPECT_EQ(pl::find_perch_by_session_only(kNew), std::nullopt);
  EXPECT_EQ(testenv::read_text(cache), "");
}

// The owner answers and the session answers live side by side in one file,
// and neither is taken for the other.
TEST_F(HookPerchLookup, SessionAndOwnerAnswersShareTheCache) {
  using session_lookup::kNew;
  using session_lookup::record_with_session;
  perch("mine", record_with_session("mine", "live", kNew, ",\"parent_pid\":4242"), true);
  perch("peer", record_with_session("peer", "listener", "p-session", ",\"parent_pid\":77"), true);
  EXPECT_EQ(pl::find_perch_by_owner_pid(4242), "mine");
  EXPECT_EQ(pl::find_perch_by_session_only("p-session"), "peer");
  EXPECT_EQ(pl::find_perch_by_owner_pid(77), "peer");
  const fs::path cache = kezery_ / ".session-cache";
  EXPECT_EQ(testenv::read_text(cache), "4242 mine\nsession=p-session peer\n77 peer\n");
  // A session entry naming a perch never answers for an owner.
  write_file(cache, "session=4242 peer\n");
  EXPECT_EQ(pl::find_perch_by_owner_pid(4242), "mine");
}

// Without a perch recording the session, the owning process's perch takes the
// session id (every other key of its record kept) and is the answer.
TEST_F(HookPerchLookup, SessionLookupFallsBackToTheOwnerAndRecordsTheSession) {
  using session_lookup::kNew;
  using session_lookup::record_with_session;
  auto owner = platform::get_parent_pid();
  ASSERT_TRUE(owner);
  const std::string extra = ",\"parent_pid\":" + std::to_string(*owner) + ",\"future_key\":[1,2]";
  const fs::path mine = perch("mine", record_with_session("mine", "live", "prior", extra), true);
  EXPECT_EQ(pl::find_perch_by_session_only(kNew), std::nullopt);
  EXPECT_EQ(pl::find_perch_by_session(kNew), "mine");
  const std::string record = testenv::read_text(mine / "info.json");
  EXPECT_NE(record.find("\"session_id\":\"" + kNew + "\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"future_key\":[1,2]"), std::string::npos) << record;
  EXPECT_EQ(pl::find_perch_by_session_only(kNew), "mine");
  EXPECT_EQ(pl::find_perch_by_session(""), std::nullopt);
}

// A cleared or compacted session stays the perch's own: the record keeps the
// ids it followed before, a few of them, each once, and never the current
// one among them.
TEST_F(HookPerchLookup, ARecordNamesItsSessionAndTheFewItFollowedBefore) {
  using session_lookup::record_with_session;
  const fs::path mine = perch("mine", record_with_session("mine", "live", "s-0"), true);
  const fs::path info = mine / "info.json";
  const auto names = [&](const std::string& s) {
    return common::perch_pid::record_names_session(info, s);
  };
  EXPECT_TRUE(names("s-0"));
  EXPECT_FALSE(names("s-1"));
  EXPECT_FALSE(names(""));
  const std::size_t keep = common::perch_pid::kPriorSessionIds;
  for (std::size_t i = 1; i <= keep + 1; ++i)
    pl::patch_session_id("mine", "s-" + std::to_string(i));
  // The oldest beyond the few is forgotten; the rest are named.
  EXPECT_FALSE(names("s-0"));
  for (std::size_t i = 1; i <= keep + 1; ++i) EXPECT_TRUE(names("s-" + std::to_string(i))) << i;
  // Back to an earlier session: it is current again, and listed once.
  pl::patch_session_id("mine", "s-3");
  pl::patch_session_id("mine", "s-4");
  auto record = common::json::parse(testenv::read_text(info));
  ASSERT_TRUE(record);
  const auto prior = (*record)["prior_session_ids"];
  ASSERT_TRUE(prior.is_array());
  EXPECT_EQ(prior.size(), keep);
  EXPECT_EQ(prior.back(), "s-3");
  EXPECT_EQ(std::count(prior.begin(), prior.end(), "s-3"), 1);
  EXPECT_EQ(std::count(prior.begin(), prior.end(), "s-4"), 0);
  EXPECT_EQ((*record)["session_id"], "s-4");
  // A record without a session id (or a torn one) names nothing.
  perch("blank", record_with_session("blank", "live", ""), true);
  pl::patch_session_id("blank", "s-9");
  EXPECT_EQ(testenv::read_text(kezery_ / "blank" / "info.json").find("prior_session_ids"),
            std::string::npos);
  write_file(info, "{\"kez_id\":\"mine\",\"sta");
  EXPECT_FALSE(names("s-3"));
}

TEST_F(HookPerchLookup, PatchSessionIdRewritesOnlyAWholeRecordAndOnlyOnChange) {
  using session_lookup::record_with_session;
  const fs::path mine = perch("mine", record_with_session("mine", "live", "old", ",\"x\":1"), true);
  pl::patch_session_id("mine", "new-id");
  EXPECT_EQ(
      testenv::read_text(mine / "info.json"),
      record_with_session("mine", "live", "new-id", ",\"x\":1,\"prior_session_ids\":[\"old\"]"));

  // The same id again writes nothing: the perch-change signal stays.
  const std::string signal = testenv::read_text(kezery_ / ".perch-change");
  pl::patch_session_id("mine", "new-id");
  EXPECT_EQ(testenv::read_text(kezery_ / ".perch-change"), signal);

  // A torn record is left as it is, never replaced by a made-up one.
  write_file(mine / "info.json", "{\"kez_id\":\"mine\",\"sta");
  pl::patch_session_id("mine", "other");
  EXPECT_EQ(testenv::read_text(mine / "info.json"), "{\"kez_id\":\"mine\",\"sta");
  // An id that is no plain folder name touches nothing.
  perch("x", record_with_session("x", "live", "old"), true);
  pl::patch_session_id("../x", "other");
  pl::patch_session_id("x/../x", "other");
  EXPECT_NE(testenv::read_text(kezery_ / "x" / "info.json").find("\"old\""), std::string::npos);
  // No temporary file is left beside a record.
  for (const auto& entry : fs::directory_iterator(mine)) {
    EXPECT_EQ(platform::file_name_utf8(entry.path()).find(".tmp"), std::string::npos);
  }
}
