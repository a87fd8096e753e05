#include "common/msg/registry.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/msg/sqlite.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace registry = common::registry;
using common::sqlite::Connection;

class RegistryTest : public testing::Test {
 protected:
  Connection raw() {
    auto c = Connection::open(folder() / ".registry");
    if (!c) throw std::runtime_error(c.error().message);
    return std::move(c).value();
  }
  void sql(const std::string& statement) {
    auto c = raw();
    auto s = c.execute(statement);
    ASSERT_TRUE(s.ok()) << statement << ": " << s.error().message;
  }
  // The row of `id` as "address|pid|started", nothing when absent.
  std::optional<std::string> row(const std::string& id) {
    auto c = raw();
    auto s = c.prepare("SELECT address, pid, started FROM agents WHERE id = ?1");
    EXPECT_TRUE(s.ok());
    EXPECT_TRUE(s->bind_text(1, id).ok());
    auto r = s->step();
    if (!r || !*r) return std::nullopt;
    return s->column_text(0) + "|" + std::to_string(s->column_int(1)) + "|" + s->column_text(2);
  }
  const fs::path& folder() const { return tmp_.path(); }

  testenv::TempDir tmp_;
};

TEST_F(RegistryTest, AFreshFolderGetsTheAgentsTableAndKnowsNoOne) {
  EXPECT_EQ(registry::lookup_address("alice", folder()), std::nullopt);
  EXPECT_EQ(registry::lookup_pid("alice", folder()), std::nullopt);
  ASSERT_TRUE(fs::exists(folder() / ".registry"));
  if (testenv::kPosixModes) {
    EXPECT_EQ(fs::status(folder() / ".registry").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
  }
  auto c = raw();
  auto s = c.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'agents'");
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(*s->step());
  EXPECT_EQ(s->column_text(0),
            "CREATE TABLE agents (\n"
            "            id TEXT PRIMARY KEY,\n"
            "            address TEXT NOT NULL,\n"
            "            pid INTEGER NOT NULL,\n"
            "            started TEXT NOT NULL\n"
            "        )");
}

TEST_F(RegistryTest, ASecondRegistrationReplacesTheRowWhole) {
  ASSERT_TRUE(registry::register_address("alice", "127.0.0.1:4000", 111, folder()).ok());
  sql("UPDATE agents SET started = 'old'");
  ASSERT_TRUE(registry::register_address("alice", "127.0.0.1:5000", 222, folder()).ok());
  EXPECT_EQ(registry::lookup_address("alice", folder()), "127.0.0.1:5000");
  EXPECT_EQ(registry::lookup_pid("alice", folder()), 222u);
  auto c = raw();
  auto count = c.prepare("SELECT COUNT(*), started FROM agents");
  ASSERT_TRUE(*count->step());
  EXPECT_EQ(count->column_int(0), 1);
  EXPECT_TRUE(std::regex_match(count->column_text(1),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (PST|PDT|PT))")))
      << count->column_text(1);
}

TEST_F(RegistryTest, IdsAreExactTextsStoredAsGiven) {
  const std::string odd = "a'); DROP TABLE agents; --";
  ASSERT_TRUE(registry::register_address(odd, "[::1]:7", 5, folder()).ok());
  ASSERT_TRUE(registry::register_address("Bob", "127.0.0.1:9", 6, folder()).ok());
  EXPECT_EQ(registry::lookup_address(odd, folder()), "[::1]:7");
  EXPECT_EQ(registry::lookup_address("bob", folder()), std::nullopt);
  EXPECT_EQ(registry::lookup_address("BOB", folder()), std::nullopt);
  EXPECT_EQ(registry::lookup_pid("Bob", folder()), 6u);
}

TEST_F(RegistryTest, UnregisterRemovesOnlyItsRowAndAMissingRowIsNoError) {
  ASSERT_TRUE(registry::register_address("alice", "127.0.0.1:1", 1, folder()).ok());
  ASSERT_TRUE(registry::register_address("bob", "127.0.0.1:2", 2, folder()).ok());
  ASSERT_TRUE(registry::unregister("nobody", folder()).ok());
  ASSERT_TRUE(registry::unregister("alice", folder()).ok());
  EXPECT_EQ(registry::lookup_address("alice", folder()), std::nullopt);
  const auto bob = row("bob");
  ASSERT_TRUE(bob.has_value());
  EXPECT_EQ(bob->rfind("127.0.0.1:2|2|", 0), 0u) << *bob;
  ASSERT_TRUE(registry::unregister("alice", folder()).ok());
}

// A row goes only with the address and pid it was read with.
TEST_F(RegistryTest, UnregisterOwnTakesOnlyTheRowAsItWasRead) {
  ASSERT_TRUE(registry::register_address("alice", "127.0.0.1:1", 1, folder()).ok());
  struct Case {
    std::string address;
    std::uint32_t pid;
    bool removed;
  };
  const Case cases[] = {{"127.0.0.1:9", 1, false},  // another listener's address
                        {"127.0.0.1:1", 9, false},  // another process
                        {"127.0.0.1:1", 1, true},
                        {"127.0.0.1:1", 1, false}};  // gone already: no error
  bool present = true;
  for (const auto& c : cases) {
    auto r = registry::unregister_own("alice", c.address, c.pid, folder());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.removed) << c.address << " " << c.pid;
    present = present && !c.removed;
    EXPECT_EQ(registry::lookup_address("alice", folder()).has_value(), present);
  }
}

TEST_F(RegistryTest, StoredValuesOfTheWrongKindReadAsNothing) {
  ASSERT_TRUE(registry::open_registry(folder()).ok());
  struct Case {
    std::string id, address_sql, pid_sql;
    std::optional<std::string> address;
    std::optional<std::uint32_t> pid;
  };
  const Case cases[] = {
      {"zero", "'127.0.0.1:1'", "0", "127.0.0.1:1", 0u},
      {"max", "'127.0.0.1:2'", "4294967295", "127.0.0.1:2", 4294967295u},
      {"negative", "'127.0.0.1:3'", "-1", "127.0.0.1:3", std::nullopt},
      {"too-big", "'127.0.0.1:4'", "4294967296", "127.0.0.1:4", std::nullopt},
      {"text-pid", "'127.0.0.1:5'", "'12x'", "127.0.0.1:5", std::nullopt},
      {"real-pid", "'127.0.0.1:6'", "1.5", "127.0.0.1:6", std::nullopt},
      {"blob-address", "X'3132'", "7", std::nullopt, 7u},
      {"bad-utf8", "CAST(X'C328' AS TEXT)", "8", std::nullopt, 8u},
  };
  for (const Case& c : cases) {
    sql("INSERT INTO agents (id, address, pid, started) VALUES ('" + c.id + "', " + c.address_sql +
        ", " + c.pid_sql + ", 'now')");
  }
  for (const Case& c : cases) {
    EXPECT_EQ(registry::lookup_address(c.id, folder()), c.address) << c.id;
    EXPECT_EQ(registry::lookup_pid(c.id, folder()), c.pid) << c.id;
    // Both in one read: the pid only along with an address.
    const auto listener = registry::lookup_listener(c.id, folder());
    EXPECT_EQ(listener.has_value(), c.address.has_value()) << c.id;
    if (listener) {
      EXPECT_EQ(listener->address, c.address) << c.id;
      EXPECT_EQ(listener->pid, c.pid) << c.id;
    }
  }
  EXPECT_FALSE(registry::lookup_listener("nobody", folder()));
}

TEST_F(RegistryTest, AFileOfRandomBytesIsAnErrorForWritersAndNothingForLookups) {
  std::mt19937 gen(3);
  std::string bytes(4096, '\0');
  for (char& ch : bytes) ch = static_cast<char>(gen());
  std::ofstream(folder() / ".registry", std::ios::binary) << bytes;

  auto opened = registry::open_registry(folder());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().code, SQLITE_NOTADB);
  auto reg = registry::register_address("alice", "127.0.0.1:1", 1, folder());
  ASSERT_FALSE(reg.ok());
  EXPECT_EQ(reg.error().code, SQLITE_NOTADB);
  EXPECT_EQ(reg.error().message, "file is not a database");
  EXPECT_FALSE(registry::unregister("alice", folder()).ok());
  EXPECT_EQ(registry::lookup_address("alice", folder()), std::nullopt);
  EXPECT_EQ(registry::lookup_pid("alice", folder()), std::nullopt);
}

TEST_F(RegistryTest, ARegistryLockedByAnotherConnectionMakesWritersWait) {
  ASSERT_TRUE(registry::register_address("alice", "127.0.0.1:1", 1, folder()).ok());
  Connection holder = raw();
  auto held =
      common::sqlite::Transaction::begin(holder, common::sqlite::TransactionKind::Exclusive);
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(holder.execute("UPDATE agents SET address = 'uncommitted'").ok());

  std::atomic<bool> released{false};
  common::sqlite::Status reg = common::Unit{};
  common::sqlite::Status unreg = common::Unit{};
  std::thread writer([&] {
    reg = registry::register_address("bob", "127.0.0.1:2", 2, folder());
    EXPECT_TRUE(released.load());
    unreg = registry::unregister("alice", folder());
  });
  // Lookups read the last committed state without waiting for the writer.
  EXPECT_EQ(registry::lookup_address("alice", folder()), "127.0.0.1:1");
  EXPECT_EQ(registry::lookup_pid("alice", folder()), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  released = true;
  ASSERT_TRUE(held->commit().ok());
  writer.join();
  // The writer waited for the lock and then went through; one that gave up
  // at the end of its busy wait would have failed here.
  EXPECT_TRUE(reg.ok()) << reg.error().message;
  EXPECT_TRUE(unreg.ok()) << unreg.error().message;
  EXPECT_EQ(registry::lookup_address("bob", folder()), "127.0.0.1:2");
  EXPECT_EQ(registry::lookup_address("alice", folder()), std::nullopt);
}

// Threads that used the registry, with a kept connection or without, end as
// they started; the thread's list of kept connections that outlived its
// storage crashed the process as threads ended, now and then, on a busy
// machine.
TEST_F(RegistryTest, ThreadsThatUsedTheRegistryEndCleanly) {
  ASSERT_TRUE(registry::register_address("alice", "127.0.0.1:1", 1, folder()).ok());
  std::atomic<int> right{0};
  for (int round = 0; round < 8; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        if (registry::lookup_address("alice", folder()) == "127.0.0.1:1") ++right;
        if (i % 2 == 0) return;
        const registry::Keeper keeper(folder());
        if (registry::lookup_pid("alice", folder()) == 1u) ++right;
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(right.load(), 8 * (8 + 4));
}

// Each registration and removal opens the registry, writes and closes
// without folding the log back into the file; the rows must still be seen by
// every later connection, and the log left behind must stay small, since
// every process that opens the registry first reads it whole.
TEST_F(RegistryTest, TheLogLeftAtCloseKeepsEveryRowAndStaysSmall) {
  constexpr int kRounds = 300;
  for (int i = 0; i < kRounds; ++i) {
    const std::string id = "agent-" + std::to_string(i % 7);
    ASSERT_TRUE(registry::register_address(id, "127.0.0.1:" + std::to_string(1000 + i),
                                           static_cast<std::uint32_t>(i + 1), folder())
                    .ok());
    if (i % 3 == 0) {
      ASSERT_TRUE(registry::unregister("agent-" + std::to_string((i + 1) % 7), folder()).ok());
    }
    ASSERT_EQ(registry::lookup_address(id, folder()), "127.0.0.1:" + std::to_string(1000 + i));
  }
  // The state a plain replay of the rounds gives.
  std::map<std::string, std::string> expected;
  for (int i = 0; i < kRounds; ++i) {
    expected["agent-" + std::to_string(i % 7)] = "127.0.0.1:" + std::to_string(1000 + i);
    if (i % 3 == 0) expected.erase("agent-" + std::to_string((i + 1) % 7));
  }
  auto rows = registry::list_rows(folder());
  ASSERT_TRUE(rows.ok());
  std::map<std::string, std::string> seen;
  for (const auto& r : *rows) seen[r.id] = r.address;
  EXPECT_EQ(seen, expected);
  std::error_code ec;
  const auto log_size = fs::file_size(folder() / ".registry-wal", ec);
  if (!ec) {
    EXPECT_LT(log_size, 512u * 1024u);
  }
}

// A kept connection is shared by the registry's operations on its folder
// alone, and between them it holds no read of its own: what another
// connection commits meanwhile is seen at once, and what goes through the
// kept one is seen by every other connection and outlives the keeper.
TEST_F(RegistryTest, AKeptConnectionSeesOtherWritersAndServesItsFolderOnly) {
  testenv::TempDir other;
  ASSERT_TRUE(registry::register_address("carol", "127.0.0.1:3", 3, other.path()).ok());
  {
    const registry::Keeper keeper(folder());
    ASSERT_TRUE(registry::register_address("alice", "127.0.0.1:1", 1, folder()).ok());
    EXPECT_EQ(row("alice").value_or("").rfind("127.0.0.1:1|1|", 0), 0u);
    sql("INSERT INTO agents (id, address, pid, started) VALUES ('bob', '127.0.0.1:2', 2, 'x')");
    EXPECT_EQ(registry::lookup_address("bob", folder()), "127.0.0.1:2");
    sql("DELETE FROM agents WHERE id = 'bob'");
    EXPECT_EQ(registry::lookup_pid("bob", folder()), std::nullopt);
    // Another folder's rows are its own, kept connection or not.
    EXPECT_EQ(registry::lookup_address("carol", other.path()), "127.0.0.1:3");
    EXPECT_EQ(registry::lookup_address("carol", folder()), std::nullopt);
    auto own = registry::unregister_own("carol", "127.0.0.1:3", 3, other.path());
    ASSERT_TRUE(own.ok());
    EXPECT_TRUE(*own);
    // A registry removed under the keeper: what follows goes to the file
    // that is there now, not to the one the kept connection still holds.
    for (const char* name : {".registry", ".registry-wal", ".registry-shm"}) {
      fs::remove(folder() / name);
    }
    ASSERT_TRUE(registry::register_address("dave", "127.0.0.1:4", 4, folder()).ok());
    EXPECT_EQ(row("dave").value_or("").rfind("127.0.0.1:4|4|", 0), 0u);
    EXPECT_EQ(registry::lookup_address("alice", folder()), std::nullopt);
  }
  EXPECT_EQ(registry::lookup_address("dave", folder()), "127.0.0.1:4");
  EXPECT_EQ(registry::lookup_address("carol", other.path()), std::nullopt);
}

// A listener folds a long log at its start; a short one it leaves, since the
// fold and the log's new start each cost a sync.
TEST_F(RegistryTest, AnEarlyFoldEmptiesALongLogAndLeavesAShortOne) {
  const fs::path log = folder() / ".registry-wal";
  ASSERT_TRUE(registry::register_address("alice", "127.0.0.1:1", 1, folder()).ok());
  const auto short_log = fs::file_size(log);
  ASSERT_GT(short_log, 0u);
  registry::fold_log_early(folder());
  EXPECT_EQ(fs::file_size(log), short_log);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(registry::register_address("agent-" + std::to_string(i), "127.0.0.1:2",
                                           static_cast<std::uint32_t>(i + 2), folder())
                    .ok());
  }
  ASSERT_GT(fs::file_size(log), 16u * 4096u);
  registry::fold_log_early(folder());
  EXPECT_EQ(fs::file_size(log), 0u);
  EXPECT_EQ(registry::lookup_address("agent-19", folder()), "127.0.0.1:2");
  EXPECT_EQ(registry::lookup_address("alice", folder()), "127.0.0.1:1");
}

}  // namespace
