#include "common/msg/spool.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/base/time.hpp"
#include "common/home/kezery.hpp"
#include "common/msg/sqlite.hpp"
#include "platform/path_text.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = common::spool;
using common::sqlite::Connection;
using spool::SpoolError;
using spool::SpoolRow;

// A home of its own for each test; the spools live in its kezery folder, where
// the pending marker is written too.
class SpoolTest : public testing::Test {
 protected:
  SpoolTest()
      : home_env_("ZUT_HOME", platform::path_utf8(tmp_.path())),
        folder_(common::kezery::kezery_dir()) {}

  // A plain connection to a perch's spool file, for looking behind the unit.
  Connection raw(const std::string& id) {
    auto c = Connection::open(folder_ / id / "spool.db");
    if (!c) throw std::runtime_error(c.error().message);
    return std::move(c).value();
  }
  void sql(const std::string& id, const std::string& statement) {
    auto c = raw(id);
    auto s = c.execute(statement);
    ASSERT_TRUE(s.ok()) << statement << ": " << s.error().message;
  }
  std::int64_t scalar(const std::string& id, const std::string& query) {
    auto c = raw(id);
    auto s = c.prepare(query);
    EXPECT_TRUE(s.ok()) << query;
    auto row = s->step();
    EXPECT_TRUE(row.ok() && *row) << query;
    return s->column_int(0);
  }
  void put(const std::string& id, const std::string& from, const std::string& body) {
    auto s = spool::spool_message(id, from, body, folder_);
    ASSERT_TRUE(s.ok()) << s.error().message;
  }
  void put_deferred(const std::string& id, const std::string& from, const std::string& body) {
    auto s = spool::spool_message_deferred(id, from, body, folder_);
    ASSERT_TRUE(s.ok()) << s.error().message;
  }
  std::vector<std::string> bodies(const std::vector<SpoolRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.body);
    return out;
  }
  std::vector<std::string> pending_bodies(const std::string& id) {
    auto rows = spool::peek_all(id, folder_);
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? bodies(*rows) : std::vector<std::string>{};
  }
  fs::path marker(const std::string& id) { return folder_ / id / ".has-messages"; }
  fs::path hook_marker(const std::string& id) { return folder_ / id / ".hook-pending"; }
  // The bodies a hook's drain takes, at most `at_most` of the leading rows.
  std::vector<std::string> hook_take(const std::string& id, std::size_t at_most = 100) {
    auto r = spool::drain_marked_prefix(id, folder_, [&](const std::vector<SpoolRow>& pending) {
      return std::min(pending.size(), at_most);
    });
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? bodies(*r) : std::vector<std::string>{};
  }

  testenv::TempDir tmp_;
  testenv::ScopedEnv home_env_;
  fs::path folder_;
};

TEST_F(SpoolTest, AFreshPerchHasAnEmptySpoolThatItsFirstUseCreates) {
  auto count = spool::pending_count("alice", folder_);
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 0);
  auto drained = spool::drain_all("alice", folder_);
  ASSERT_TRUE(drained.ok());
  EXPECT_TRUE(drained->empty());
  EXPECT_TRUE(fs::exists(folder_ / "alice" / "spool.db"));
  if (testenv::kPosixModes) {
    EXPECT_EQ(fs::status(folder_ / "alice").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(folder_ / "alice" / "spool.db").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_FALSE(fs::exists(marker("alice")));
}

TEST_F(SpoolTest, TheTableHasItsExactSchemaAndReopeningKeepsIt) {
  ASSERT_TRUE(spool::open_spool("alice", folder_).ok());
  ASSERT_TRUE(spool::open_spool("alice", folder_).ok());
  auto c = raw("alice");
  auto s = c.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'messages'");
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(*s->step());
  EXPECT_EQ(s->column_text(0),
            "CREATE TABLE messages (\n"
            "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
            "            from_id TEXT NOT NULL,\n"
            "            body TEXT NOT NULL,\n"
            "            created_at INTEGER NOT NULL,\n"
            "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
            "            delivered INTEGER NOT NULL DEFAULT 0,\n"
            "            deferred INTEGER NOT NULL DEFAULT 0\n"
            "        )");
  sql("alice",
      "INSERT INTO messages (from_id, body, created_at, delivered, deferred) "
      "VALUES ('a', 'b', 1, 0, 1)");
  EXPECT_EQ(pending_bodies("alice"), std::vector<std::string>{"b"});
}

TEST_F(SpoolTest, AnOlderTableGainsTheMissingColumnsAndKeepsItsRows) {
  fs::create_directories(folder_ / "old");
  sql("old",
      "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
      "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0)");
  sql("old", "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'kept', 5)");
  auto rows = spool::peek_all("old", folder_);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0], (SpoolRow{1, "a", "kept", 5}));
  EXPECT_EQ(scalar("old", "SELECT delivered + deferred FROM messages"), 0);
  auto non_deferred = spool::pending_count_non_deferred("old", folder_);
  ASSERT_TRUE(non_deferred.ok());
  EXPECT_EQ(*non_deferred, 1);
  EXPECT_EQ(scalar("old", "PRAGMA user_version"), 2);
}

// A spool is brought up to date once and then stamped, so later opens skip
// the schema statements; an unstamped file of any earlier layout is mended.
TEST_F(SpoolTest, AnUnstampedSpoolGetsItsIndexesAndTheStampOnce) {
  const std::string full_table =
      "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
      "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
      "delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0)";
  const std::string count_indexes =
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND "
      "name IN ('messages_pending', 'messages_expiring')";
  fs::create_directories(folder_ / "plain");
  sql("plain", full_table);
  ASSERT_EQ(scalar("plain", "PRAGMA user_version"), 0);
  put("plain", "a", "first");
  EXPECT_EQ(scalar("plain", count_indexes), 2);
  EXPECT_EQ(scalar("plain", "PRAGMA user_version"), 2);

  // Once stamped, a dropped index stays dropped (the schema is not looked at
  // again) and the spool keeps working without it.
  sql("plain", "DROP INDEX messages_expiring");
  put("plain", "a", "second");
  EXPECT_EQ(scalar("plain", count_indexes), 1);
  EXPECT_EQ(pending_bodies("plain"), (std::vector<std::string>{"first", "second"}));
}

// A spool stamped by the version before the hooks' table of rows shown cut
// gains that table at its next open, rows kept.
TEST_F(SpoolTest, ASpoolOfTheEarlierStampGainsTheHooksTable) {
  put("older", "a", "kept");
  sql("older", "DROP TABLE hook_shown");
  sql("older", "PRAGMA user_version = 1");
  EXPECT_EQ(hook_take("older"), std::vector<std::string>{"kept"});
  EXPECT_EQ(scalar("older", "SELECT COUNT(*) FROM sqlite_master WHERE name = 'hook_shown'"), 1);
  EXPECT_EQ(scalar("older", "PRAGMA user_version"), 2);
}

TEST_F(SpoolTest, InsertsStoreTheirRowAndTouchTheMarker) {
  // A marker left with content is cut back to empty.
  fs::create_directories(folder_ / "bob");
  std::ofstream(marker("bob")) << "stale";
  const std::int64_t before = common::time::now_unix();
  put("bob", "a", "normal");
  put_deferred("bob", "", "later");
  const std::int64_t after = common::time::now_unix();
  auto c = raw("bob");
  auto s = c.prepare(
      "SELECT from_id, body, created_at, ttl_seconds, delivered, deferred FROM messages "
      "ORDER BY id");
  ASSERT_TRUE(s.ok());
  struct Want {
    std::string from, body;
    std::int64_t deferred;
  };
  for (const Want& w : {Want{"a", "normal", 0}, Want{"", "later", 1}}) {
    ASSERT_TRUE(*s->step());
    EXPECT_EQ(s->column_text(0), w.from);
    EXPECT_EQ(s->column_text(1), w.body);
    EXPECT_GE(s->column_int(2), before);
    EXPECT_LE(s->column_int(2), after);
    EXPECT_EQ(s->column_int(3), 0);
    EXPECT_EQ(s->column_int(4), 0);
    EXPECT_EQ(s->column_int(5), w.deferred);
  }
  EXPECT_FALSE(*s->step());
  ASSERT_TRUE(fs::is_regular_file(marker("bob")));
  EXPECT_EQ(fs::file_size(marker("bob")), 0u);
  EXPECT_TRUE(fs::is_regular_file(hook_marker("bob")));
}

// The marker stands beside the spool it announces, whatever folder holds the
// perches; a home whose kezery folder cannot be made does not stop an insert
// into another folder.
TEST_F(SpoolTest, TheMarkerIsWrittenInTheFolderOfTheSpool) {
  const fs::path other = tmp_.path() / "elsewhere";
  put("carol", "a", "here");  // in the kezery folder
  ASSERT_TRUE(spool::spool_message("carol", "a", "there", other).ok());
  EXPECT_TRUE(fs::is_regular_file(other / "carol" / ".has-messages"));

  fs::remove(marker("carol"));
  ASSERT_TRUE(spool::spool_message("carol", "a", "again", other).ok());
  EXPECT_FALSE(fs::exists(marker("carol"))) << "marker written outside the spool's folder";

  const fs::path blocked_home = tmp_.path() / "home-is-a-file";
  std::ofstream(blocked_home) << "x";
  testenv::ScopedEnv unusable("ZUT_HOME", platform::path_utf8(blocked_home));
  EXPECT_EXIT(
      {
        bool ok = spool::spool_message("carol", "a", "no home", other).ok();
        std::exit(ok && fs::is_regular_file(other / "carol" / ".has-messages") ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(SpoolTest, DrainedTextsCarryTheSenderLineOnlyWhenThereIsASender) {
  struct Case {
    std::string from, body, drained;
  };
  const Case cases[] = {
      {"a", "b", "__REPLY_TO__:a\nb"},
      {"", "body alone", "body alone"},
      {"a", "", "__REPLY_TO__:a\n"},
      {"", "", ""},
      {"x-psyche", "line 1\nline 2\n", "__REPLY_TO__:x-psyche\nline 1\nline 2\n"},
      {"", std::string("nul\0inside \xe2\x9c\x93", 14), std::string("nul\0inside \xe2\x9c\x93", 14)},
      {"a", "__REPLY_TO__:forged\nx", "__REPLY_TO__:a\n__REPLY_TO__:forged\nx"},
  };
  for (const Case& c : cases) put("p", c.from, c.body);
  auto drained = spool::drain_all("p", folder_);
  ASSERT_TRUE(drained.ok());
  ASSERT_EQ(drained->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ((*drained)[i], cases[i].drained) << i;
}

TEST_F(SpoolTest, DrainAllTakesEveryRowOnceInOrderAndKeepsThemMarked) {
  put("p", "a", "first");
  put_deferred("p", "b", "second");
  put("p", "c", "third");
  auto drained = spool::drain_all("p", folder_);
  ASSERT_TRUE(drained.ok());
  EXPECT_EQ(*drained, (std::vector<std::string>{"__REPLY_TO__:a\nfirst", "__REPLY_TO__:b\nsecond",
                                                "__REPLY_TO__:c\nthird"}));
  auto again = spool::drain_all("p", folder_);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(scalar("p", "SELECT COUNT(*) FROM messages WHERE delivered = 1"), 3);
  EXPECT_EQ(*spool::pending_count("p", folder_), 0);
}

TEST_F(SpoolTest, NonDeferredOperationsPassDeferredRowsBy) {
  put_deferred("p", "a", "deferred");
  put("p", "b", "normal");
  put_deferred("p", "c", "deferred 2");
  EXPECT_EQ(*spool::pending_count("p", folder_), 3);
  EXPECT_EQ(*spool::pending_count_non_deferred("p", folder_), 1);

  auto meta = spool::drain_non_deferred_with_metadata("p", folder_);
  ASSERT_TRUE(meta.ok());
  ASSERT_EQ(meta->size(), 1u);
  EXPECT_EQ((*meta)[0].id, 2);
  EXPECT_EQ((*meta)[0].from_id, "b");
  EXPECT_EQ((*meta)[0].body, "normal");
  EXPECT_GT((*meta)[0].created_at, 0);

  put("p", "", "normal 2");
  auto texts = spool::drain_non_deferred("p", folder_);
  ASSERT_TRUE(texts.ok());
  EXPECT_EQ(*texts, std::vector<std::string>{"normal 2"});

  // Only deferred rows are left: the non-deferred drains find nothing and the
  // rows stay for the hook path.
  EXPECT_TRUE(spool::drain_non_deferred("p", folder_)->empty());
  EXPECT_TRUE(spool::drain_non_deferred_with_metadata("p", folder_)->empty());
  EXPECT_EQ(*spool::pending_count_non_deferred("p", folder_), 0);
  EXPECT_EQ(pending_bodies("p"), (std::vector<std::string>{"deferred", "deferred 2"}));
  auto all = spool::drain_all("p", folder_);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 2u);
}

TEST_F(SpoolTest, CountsFollowRowsMarkedByOthers) {
  put("p", "a", "1");
  put("p", "a", "2");
  put("p", "a", "3");
  EXPECT_EQ(*spool::pending_count("p", folder_), 3);
  sql("p", "UPDATE messages SET delivered = 1 WHERE id = 1");
  EXPECT_EQ(*spool::pending_count("p", folder_), 2);
}

TEST_F(SpoolTest, DrainOneTakesTheOldestRowDeferredOrNot) {
  auto none = spool::drain_one("p", folder_);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  put_deferred("p", "a", "older");
  put("p", "", "newer");
  auto first = spool::drain_one("p", folder_);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(**first, "__REPLY_TO__:a\nolder");
  EXPECT_EQ(pending_bodies("p"), std::vector<std::string>{"newer"});
  EXPECT_EQ(**spool::drain_one("p", folder_), "newer");
  EXPECT_FALSE(spool::drain_one("p", folder_)->has_value());
}

TEST_F(SpoolTest, RowsOfOtherTypesAreLeftOutOfListsAndRefusedByDrainOne) {
  put("p", "a", "good 1");
  sql("p", "INSERT INTO messages (from_id, body, created_at) VALUES ('a', X'00FF', 1)");
  sql("p", "INSERT INTO messages (from_id, body, created_at) VALUES (X'61', 'blob sender', 1)");
  sql("p", "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'bad time', 'x')");
  sql("p", "INSERT INTO messages (from_id, body, created_at) VALUES ('a', CAST(X'C328' AS TEXT), 1)");
  put("p", "a", "good 2");
  // The list without created_at still takes the row with the bad time.
  auto texts = spool::drain_non_deferred("p", folder_);
  ASSERT_TRUE(texts.ok());
  EXPECT_EQ(*texts, (std::vector<std::string>{"__REPLY_TO__:a\ngood 1", "__REPLY_TO__:a\nbad time",
                                              "__REPLY_TO__:a\ngood 2"}));
  EXPECT_EQ(scalar("p", "SELECT COUNT(*) FROM messages WHERE delivered = 0"), 3);
  EXPECT_TRUE(spool::peek_all("p", folder_)->empty());
  auto refused = spool::drain_one("p", folder_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, SpoolError::Kind::Database);
  EXPECT_EQ(refused.error().database.code, SQLITE_MISMATCH);
}

TEST_F(SpoolTest, PeekAllRepeatsItselfAndMarksNothing) {
  put("p", "a", "one");
  put_deferred("p", "", "two");
  auto first = spool::peek_all("p", folder_);
  auto second = spool::peek_all("p", folder_);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, *second);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_LT((*first)[0].id, (*first)[1].id);
  EXPECT_EQ((*first)[1].from_id, "");
  EXPECT_EQ(*spool::pending_count("p", folder_), 2);
}

TEST_F(SpoolTest, MarkDelivered) {
  // An empty list opens nothing, so no perch folder appears.
  ASSERT_TRUE(spool::mark_delivered("ghost", {}, folder_).ok());
  EXPECT_FALSE(fs::exists(folder_ / "ghost"));

  put("p", "a", "one");
  put("p", "a", "two");
  put("p", "a", "three");
  ASSERT_TRUE(spool::mark_delivered("p", {1}, folder_).ok());
  EXPECT_EQ(pending_bodies("p"), (std::vector<std::string>{"two", "three"}));
  // Unknown and already delivered ids change nothing and are no error.
  ASSERT_TRUE(spool::mark_delivered("p", {1, 99, -5}, folder_).ok());
  EXPECT_EQ(pending_bodies("p"), (std::vector<std::string>{"two", "three"}));

  // All or nothing: a failure at the second id leaves the first unmarked.
  sql("p",
      "CREATE TRIGGER refuse BEFORE UPDATE ON messages WHEN NEW.id = 3 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed = spool::mark_delivered("p", {2, 3}, folder_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, SpoolError::Kind::Database);
  EXPECT_EQ(failed.error().message, "refused");
  EXPECT_EQ(pending_bodies("p"), (std::vector<std::string>{"two", "three"}));
}

TEST_F(SpoolTest, ADrainWhoseMarkFailsHandsOutAndMarksNothing) {
  put("p", "a", "one");
  put("p", "a", "two");
  put("p", "a", "three");
  sql("p",
      "CREATE TRIGGER refuse BEFORE UPDATE ON messages WHEN NEW.id = 3 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(spool::drain_all("p", folder_).ok());
  EXPECT_FALSE(spool::drain_non_deferred("p", folder_).ok());
  EXPECT_FALSE(spool::drain_non_deferred_with_metadata("p", folder_).ok());
  // The hooks' drain fails alike, and keeps its marker for the rows it
  // could not take.
  EXPECT_FALSE(spool::drain_marked_prefix("p", folder_, [](const auto& pending) {
                 return pending.size();
               }).ok());
  EXPECT_TRUE(fs::exists(hook_marker("p")));
  EXPECT_EQ(*spool::pending_count("p", folder_), 3);
  sql("p", "DROP TRIGGER refuse");
  EXPECT_EQ(hook_take("p"), (std::vector<std::string>{"one", "two", "three"}));
}

// The hooks' drain opens the spool only when an insert has left its marker
// since the last look, and a look that leaves readable rows behind puts the
// marker back for them.
TEST_F(SpoolTest, TheHooksDrainLooksOnlyWhenAnInsertLeftItsMarker) {
  // No spool and no marker: nothing is made.
  EXPECT_TRUE(hook_take("p").empty());
  EXPECT_FALSE(fs::exists(folder_ / "p"));

  put("p", "a", "one");
  put_deferred("p", "a", "two");
  put("p", "a", "three");
  EXPECT_EQ(hook_take("p", 2), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(fs::exists(hook_marker("p")));
  EXPECT_EQ(hook_take("p", 0), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(hook_marker("p")));
  EXPECT_EQ(hook_take("p"), std::vector<std::string>{"three"});
  EXPECT_FALSE(fs::exists(hook_marker("p")));
  EXPECT_TRUE(fs::exists(marker("p")));  // the other marker stays

  // A row stored behind the spool's back leaves no marker, so the hooks do
  // not open the spool for it; the next insert's marker brings it along.
  const std::string unmarked =
      "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'unmarked', 1)";
  sql("p", unmarked);
  EXPECT_TRUE(hook_take("p").empty());
  EXPECT_EQ(pending_bodies("p"), std::vector<std::string>{"unmarked"});
  put("p", "a", "four");
  EXPECT_EQ(hook_take("p"), (std::vector<std::string>{"unmarked", "four"}));

  // A drain that died after taking the marker left its claim: the next one
  // takes that for a marker, and clears it once it has looked.
  sql("p", unmarked);
  std::ofstream(folder_ / "p" / ".hook-pending.taken").close();
  EXPECT_EQ(hook_take("p"), std::vector<std::string>{"unmarked"});
  EXPECT_FALSE(fs::exists(folder_ / "p" / ".hook-pending.taken"));
  EXPECT_FALSE(fs::exists(hook_marker("p")));

  // Rows no reader can take do not keep the marker: no hook could show them.
  sql("p", "INSERT INTO messages (from_id, body, created_at) VALUES ('a', X'00FF', 1)");
  put("p", "a", "five");
  EXPECT_EQ(hook_take("p"), std::vector<std::string>{"five"});
  EXPECT_FALSE(fs::exists(hook_marker("p")));

  // A marker made while a drain reads (by an insert committed after that
  // read) outlasts the drain.
  put("p", "a", "six");
  auto during = spool::drain_marked_prefix("p", folder_, [&](const std::vector<SpoolRow>& pending) {
    std::ofstream(hook_marker("p")).close();
    return pending.size();
  });
  ASSERT_TRUE(during.ok());
  EXPECT_EQ(bodies(*during), std::vector<std::string>{"six"});
  EXPECT_TRUE(fs::exists(hook_marker("p")));
  EXPECT_TRUE(hook_take("p").empty());
  EXPECT_FALSE(fs::exists(hook_marker("p")));

  // A marker without a spool makes none.
  fs::create_directories(folder_ / "q");
  std::ofstream(hook_marker("q")).close();
  EXPECT_TRUE(hook_take("q").empty());
  EXPECT_FALSE(fs::exists(folder_ / "q" / "spool.db"));
  EXPECT_FALSE(fs::exists(hook_marker("q")));
}

// Inserts race the hooks' drains, some of which take only part of the queue.
// A row left pending without a marker would be seen by no hook until the
// next insert, so each round ends with its writes: one more drain then must
// take every row that the drains during the round did not, and no row comes
// out twice.
TEST_F(SpoolTest, InsertsRacingTheHooksDrainsLeaveNoRowUnseen) {
  constexpr int kRounds = 50;
  constexpr int kPerRound = 3;
  ASSERT_TRUE(spool::open_spool("hub", folder_).ok());
  std::atomic<int> errors{0};
  std::mutex mu;
  std::map<std::string, int> seen;
  auto drain = [&](std::size_t at_most) {
    auto r = spool::drain_marked_prefix("hub", folder_, [&](const std::vector<SpoolRow>& pending) {
      return std::min(pending.size(), at_most);
    });
    if (!r) return void(++errors);
    std::lock_guard lock(mu);
    for (const auto& row : *r) ++seen[row.body];
  };
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<bool> writing{true};
    std::vector<std::thread> hooks;
    for (std::size_t at_most : {std::size_t{1}, std::size_t{1000}}) {
      hooks.emplace_back([&, at_most] {
        while (writing) drain(at_most);
      });
    }
    for (int i = 0; i < kPerRound; ++i) {
      const std::string body = std::to_string(round) + "-" + std::to_string(i);
      if (!spool::spool_message("hub", "w", body, folder_)) ++errors;
    }
    writing = false;
    for (auto& t : hooks) t.join();
    drain(kPerRound);
    ASSERT_EQ(*spool::pending_count("hub", folder_), 0) << "round " << round;
  }
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kRounds * kPerRound));
  for (const auto& [body, times] : seen) EXPECT_EQ(times, 1) << body;
  EXPECT_FALSE(fs::exists(hook_marker("hub")));
}

TEST_F(SpoolTest, DrainAllPrefixTakesOnlyTheChosenLeadingRows) {
  put("p", "a", "one");
  put_deferred("p", "b", "two");
  put("p", "c", "three");
  std::vector<std::string> shown;
  auto taken = spool::drain_all_prefix("p", folder_, [&](const std::vector<SpoolRow>& pending) {
    shown = bodies(pending);
    return std::size_t{2};
  });
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(shown, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(bodies(*taken), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ((*taken)[1].from_id, "b");
  EXPECT_EQ(pending_bodies("p"), std::vector<std::string>{"three"});

  auto none = spool::drain_all_prefix("p", folder_, [](const auto&) { return std::size_t{0}; });
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(pending_bodies("p"), std::vector<std::string>{"three"});

  auto more = spool::drain_all_prefix("p", folder_, [](const auto&) { return std::size_t{10}; });
  ASSERT_TRUE(more.ok());
  EXPECT_EQ(bodies(*more), std::vector<std::string>{"three"});
  EXPECT_EQ(*spool::pending_count("p", folder_), 0);
}

TEST_F(SpoolTest, ExpiryIsStrictAndOnlyListsDeleteExpiredRows) {
  put("p", "a", "edge");
  // created_at + ttl equal to now is still alive. Retry when the clock ticks
  // between setting the row and reading it; the list of such an attempt may
  // have deleted the row, so each attempt puts it back when it is gone.
  bool checked = false;
  for (int attempt = 0; attempt < 5 && !checked; ++attempt) {
    if (attempt > 0 && scalar("p", "SELECT COUNT(*) FROM messages") == 0) put("p", "a", "edge");
    const std::int64_t now = common::time::now_unix();
    sql("p", "UPDATE messages SET ttl_seconds = 60, created_at = " + std::to_string(now - 60));
    const auto count = spool::pending_count("p", folder_);
    const auto rows = spool::peek_all("p", folder_);
    if (common::time::now_unix() != now) continue;
    ASSERT_TRUE(count.ok() && rows.ok());
    EXPECT_EQ(*count, 1);
    EXPECT_EQ(bodies(*rows), std::vector<std::string>{"edge"});
    checked = true;
  }
  ASSERT_TRUE(checked);

  const std::int64_t now = common::time::now_unix();
  sql("p", "UPDATE messages SET created_at = " + std::to_string(now - 61));
  put("p", "a", "gone too");
  sql("p",
      "UPDATE messages SET ttl_seconds = 1, created_at = 1, delivered = 1 WHERE body = 'gone too'");
  put("p", "a", "never expires");
  sql("p", "UPDATE messages SET ttl_seconds = -1, created_at = 1 WHERE body = 'never expires'");
  // The counts leave expired rows out but delete nothing.
  EXPECT_EQ(*spool::pending_count("p", folder_), 1);
  EXPECT_EQ(*spool::pending_count_non_deferred("p", folder_), 1);
  EXPECT_EQ(scalar("p", "SELECT COUNT(*) FROM messages"), 3);
  // A list deletes expired rows, delivered or not.
  EXPECT_EQ(pending_bodies("p"), std::vector<std::string>{"never expires"});
  EXPECT_EQ(scalar("p", "SELECT COUNT(*) FROM messages"), 1);
}

TEST_F(SpoolTest, RefusedPerchIdsTouchNothing) {
  const std::string ids[] = {"", ".", "..", "a/b", "a\\b", "c:d", "../x", "..\\x",
                             std::string("a\0b", 3)};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    auto check = [&](const auto& result) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().kind, SpoolError::Kind::InvalidId);
      EXPECT_EQ(result.error().message, "INVALID_ID:" + id);
    };
    check(spool::open_spool(id, folder_));
    check(spool::spool_message(id, "a", "b", folder_));
    check(spool::spool_message_deferred(id, "a", "b", folder_));
    check(spool::pending_count(id, folder_));
    check(spool::pending_count_non_deferred(id, folder_));
    check(spool::drain_all(id, folder_));
    check(spool::drain_non_deferred(id, folder_));
    check(spool::drain_non_deferred_with_metadata(id, folder_));
    check(spool::drain_one(id, folder_));
    check(spool::peek_all(id, folder_));
    check(spool::drain_all_prefix(id, folder_, [](const auto&) { return std::size_t{1}; }));
    check(spool::drain_marked_prefix(id, folder_, [](const auto&) { return std::size_t{1}; }));
    check(spool::mark_delivered(id, {1}, folder_));
    spool::touch_has_messages(id, folder_);
  }
  // Nothing was created in the kezery folder or beside it.
  EXPECT_TRUE(fs::is_empty(folder_));
  std::vector<fs::path> home;
  for (const auto& e : fs::directory_iterator(tmp_.path())) home.push_back(e.path());
  EXPECT_EQ(home, std::vector<fs::path>{folder_});
}

TEST_F(SpoolTest, APerchFolderThatCannotBeMadeFailsBeforeAnyDatabase) {
  // A file where the perch folder should be, and a file in place of the
  // folder that holds the perches.
  std::ofstream(folder_ / "blocked") << "x";
  auto as_file = spool::spool_message("blocked", "a", "b", folder_);
  ASSERT_FALSE(as_file.ok());
  EXPECT_EQ(as_file.error().kind, SpoolError::Kind::Database);

  const fs::path not_a_folder = tmp_.path() / "plain-file";
  std::ofstream(not_a_folder) << "x";
  auto s = spool::spool_message("alice", "a", "b", not_a_folder);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, SpoolError::Kind::FileSystem);
  EXPECT_TRUE(s.error().file_system);
  EXPECT_FALSE(s.error().message.empty());
  EXPECT_FALSE(fs::exists(marker("alice")));
}

TEST_F(SpoolTest, ASpoolFileOfRandomBytesGivesADatabaseError) {
  struct Case {
    std::string name;
    std::size_t keep_header;  // leading bytes of a real spool kept
  };
  const Case cases[] = {{"junk", 0}, {"torn", 100}};
  std::mt19937 gen(42);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.name, "a", "b");
    const fs::path file = folder_ / c.name / "spool.db";
    std::string bytes;
    {
      std::ifstream in(file, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_GT(bytes.size(), c.keep_header);
    for (std::size_t i = c.keep_header; i < bytes.size(); ++i) bytes[i] = static_cast<char>(gen());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;

    auto check = [](const auto& result) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().kind, SpoolError::Kind::Database);
      EXPECT_NE(result.error().database.code, 0);
      EXPECT_FALSE(result.error().message.empty());
    };
    check(spool::spool_message(c.name, "a", "b", folder_));
    check(spool::pending_count(c.name, folder_));
    check(spool::drain_all(c.name, folder_));
    check(spool::drain_one(c.name, folder_));
    check(spool::peek_all(c.name, folder_));
    check(spool::mark_delivered(c.name, {1}, folder_));
  }
}

// A spool whose pages are damaged behind its first rows: the queries start
// well and fail while stepping. That is an error, not a shorter list, and a
// drain marks nothing.
TEST_F(SpoolTest, ADamagedPageMidwayIsAnErrorNotAShorterList) {
  const std::string id = "torn-late";
  put(id, "a", "first");
  sql(id,
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
      "INSERT INTO messages (from_id, body, created_at) SELECT 'a', hex(zeroblob(1500)), 0 FROM n");
  const fs::path file = folder_ / id / "spool.db";
  ASSERT_FALSE(fs::exists(folder_ / id / "spool.db-wal")) << "the log was not folded back";
  const auto size = fs::file_size(file);
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    const std::string junk(3 * 4096, '\xA5');
    f.seekp(static_cast<std::streamoff>(size * 3 / 4 / 4096 * 4096));
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  auto check = [](const auto& result) {
    ASSERT_FALSE(result.ok()) << "rows read before the damage were given as the whole list";
    EXPECT_EQ(result.error().kind, SpoolError::Kind::Database);
  };
  check(spool::peek_all(id, folder_));
  check(spool::drain_all(id, folder_));
  check(spool::drain_non_deferred_with_metadata(id, folder_));
  check(spool::drain_all_prefix(id, folder_, [](const auto& rows) { return rows.size(); }));
  auto marked = raw(id).prepare("SELECT COUNT(*) FROM messages WHERE id <= 10 AND delivered = 1");
  ASSERT_TRUE(marked.ok());
  ASSERT_TRUE(*marked->step());
  EXPECT_EQ(marked->column_int(0), 0);
}

TEST_F(SpoolTest, AWriterWaitsForAnotherConnectionsLock) {
  put("p", "a", "one");
  auto holder = raw("p");
  auto held = common::sqlite::Transaction::begin(holder, common::sqlite::TransactionKind::Exclusive);
  ASSERT_TRUE(held.ok());
  std::atomic<bool> released{false};
  spool::Status outcome = common::Unit{};
  std::thread marker_thread([&] {
    outcome = spool::mark_delivered("p", {1}, folder_);
    EXPECT_TRUE(released.load());
  });
  // Readers do not wait for the writer.
  EXPECT_EQ(*spool::pending_count("p", folder_), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  released = true;
  ASSERT_TRUE(held->commit().ok());
  marker_thread.join();
  EXPECT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_EQ(*spool::pending_count("p", folder_), 0);
}

// Senders and several kinds of drain run at once on one spool: every message
// spooled comes out exactly once. On a machine busy with disk writes an
// operation may wait out the busy time-out and fail "database is locked";
// that is the documented outcome (the caller is told, nothing changes), so a
// send that failed so is simply not expected, and a drain that failed so
// took nothing. Any other failure fails the test.
TEST_F(SpoolTest, OverlappingDrainsHandOutEveryRowExactlyOnce) {
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 200;
  ASSERT_TRUE(spool::open_spool("hub", folder_).ok());

  std::atomic<int> writers_left{kWriters};
  std::mutex mu;
  std::vector<std::string> other_errors;
  std::set<std::string> spooled;
  std::size_t timed_out = 0;
  // False when the operation failed; a failure other than the busy time-out
  // is kept for the report.
  auto went_through = [&](const std::string& what, const spool::SpoolError& e) {
    std::lock_guard lock(mu);
    if (e.kind == spool::SpoolError::Kind::Database && e.database.code == SQLITE_BUSY) {
      ++timed_out;
    } else {
      other_errors.push_back(what + ": " + e.message);
    }
    return false;
  };
  std::map<std::string, int> seen;
  auto record = [&](const std::string& body) {
    std::lock_guard lock(mu);
    ++seen[body];
  };
  // Strips the sender line of a drained text.
  auto body_of = [](const std::string& text) {
    const auto nl = text.find('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
  };

  // Each drainer gives how many rows it took in one go, nothing when it failed.
  using Taken = std::optional<std::size_t>;
  std::vector<std::function<Taken()>> drainers = {
      [&]() -> Taken {
        auto r = spool::drain_all("hub", folder_);
        if (!r) return went_through("drain_all", r.error()), std::nullopt;
        for (const auto& t : *r) record(body_of(t));
        return r->size();
      },
      [&]() -> Taken {
        auto r = spool::drain_one("hub", folder_);
        if (!r) return went_through("drain_one", r.error()), std::nullopt;
        if (!r->has_value()) return 0;
        record(body_of(**r));
        return 1;
      },
      [&]() -> Taken {
        auto r = spool::drain_non_deferred_with_metadata("hub", folder_);
        if (!r) return went_through("drain_non_deferred", r.error()), std::nullopt;
        for (const auto& row : *r) record(row.body);
        return r->size();
      },
      [&]() -> Taken {
        auto r = spool::drain_all_prefix("hub", folder_, [](const auto& pending) {
          return std::min<std::size_t>(pending.size(), 3);
        });
        if (!r) return went_through("drain_all_prefix", r.error()), std::nullopt;
        for (const auto& row : *r) record(row.body);
        return r->size();
      },
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        std::string from(1, 'w');
        from += std::to_string(w);
        const std::string body = from + "-" + std::to_string(i);
        auto sent = spool::spool_message("hub", from, body, folder_);
        if (!sent) {
          went_through("spool_message", sent.error());
          continue;
        }
        std::lock_guard lock(mu);
        spooled.insert(body);
      }
      --writers_left;
    });
  }
  for (auto& drain : drainers) {
    threads.emplace_back([&] {
      // Bounded: stop once the writers are done and a drain finds nothing.
      for (int pass = 0; pass < 100000; ++pass) {
        const bool writers_done = writers_left.load() == 0;
        if (drain() == Taken(0) && writers_done) break;
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_TRUE(other_errors.empty()) << other_errors.size() << " failed: " << other_errors.front();
  if (timed_out > 0) std::cout << "[spool] " << timed_out << " operations waited out the busy time-out\n";
  EXPECT_GT(spooled.size(), 0u);
  std::set<std::string> handed_out;
  for (const auto& [body, times] : seen) {
    EXPECT_EQ(times, 1) << body;
    handed_out.insert(body);
  }
  EXPECT_EQ(handed_out, spooled);
  EXPECT_EQ(*spool::pending_count("hub", folder_), 0);
  EXPECT_EQ(scalar("hub", "SELECT COUNT(*) FROM messages"), static_cast<std::int64_t>(spooled.size()));
  EXPECT_EQ(scalar("hub", "SELECT COUNT(*) FROM messages WHERE delivered = 1"),
            static_cast<std::int64_t>(spooled.size()));
}

}  // namespace
