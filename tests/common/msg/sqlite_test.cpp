/*
 * Drives the connection, statement and transaction wrappers against real database files, each test
 * in a temporary folder of its own. The helpers at the top throw when an open or a prepare fails,
 * and let a test read one value of a query in a single call. Statements are reused in the order
 * bind, run or step, reset. Transactions stand in inner blocks, so that their destructor has run
 * before the next check. The last test sets two connections to one file against each other on two
 * threads.
 */
#include "common/msg/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <thread>

#include "platform/path_text.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using common::sqlite::ColumnType;
using common::sqlite::Connection;
using common::sqlite::Transaction;
using common::sqlite::TransactionKind;

// Throws instead of asserting, because gtest's ASSERT macros need a function that returns void.
Connection open_or_die(const fs::path& file) {
  auto c = Connection::open(file);
  if (!c) throw std::runtime_error("open failed: " + c.error().message);
  return std::move(c).value();
}

// The statement standing on the first row of a query.
common::sqlite::Statement first_row(Connection& c, const std::string& sql) {
  auto s = c.prepare(sql);
  if (!s) throw std::runtime_error(sql + ": " + s.error().message);
  auto row = s->step();
  EXPECT_TRUE(row.ok() && *row) << sql;
  return std::move(s).value();
}

// The temporary statement lives to the end of the return expression, so the text is taken while
// the row is still current.
std::string text_of(Connection& c, const std::string& sql) {
  return first_row(c, sql).column_text(0);
}

std::int64_t int_of(Connection& c, const std::string& sql) {
  return first_row(c, sql).column_int(0);
}

TEST(SqliteOpen, CreatesAnOwnerOnlyFileInWalModeWithTheBusyWait) {
  testenv::TempDir tmp;
  const fs::path file = tmp.path() / "x.db";
  Connection c = open_or_die(file);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(text_of(c, "PRAGMA journal_mode"), "wal");
  // In milliseconds. The waiting test at the end needs this to be well above the time its holder
  // keeps the lock.
  EXPECT_EQ(int_of(c, "PRAGMA busy_timeout"), 5000);
  // The library's default synchronous level (FULL = 2) stays.
  EXPECT_EQ(int_of(c, "PRAGMA synchronous"), 2);
  // In WAL mode a write goes to the -wal file first, so after this one there is such a file to
  // check. It has to be looked at while the connection is open, since the last close normally
  // removes it.
  ASSERT_TRUE(c.execute("CREATE TABLE t (v)").ok());
  if (testenv::kPosixModes) {
    const auto owner_rw = fs::perms::owner_read | fs::perms::owner_write;
    EXPECT_EQ(fs::status(file).permissions(), owner_rw);
    EXPECT_EQ(
        fs::status(platform::path_from_utf8(platform::path_utf8(file) + "-wal")).permissions(),
        owner_rw);
  }
}

TEST(SqliteOpen, LeavesThePermissionsOfAnExistingFile) {
  testenv::TempDir tmp;
  const fs::path file = tmp.path() / "x.db";
  // To SQLite a file of zero length is a valid, empty database, so the open succeeds and only the
  // mode is in question.
  std::ofstream(file).close();
  // Mode 0640. The group bit is the one that would vanish if the open forced 0600 on a file it did
  // not create.
  const auto mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  fs::permissions(file, mode, fs::perm_options::replace);
  open_or_die(file);
  EXPECT_EQ(fs::status(file).permissions(), mode);
}

TEST(SqliteOpen, RandomBytesGiveNotADatabase) {
  testenv::TempDir tmp;
  const fs::path file = tmp.path() / "junk.db";
  // The fixed seed gives the same bytes on each run, so the result never hangs on chance.
  std::mt19937 gen(7);
  std::string bytes(8192, '\0');
  for (char& ch : bytes) ch = static_cast<char>(gen());
  std::ofstream(file, std::ios::binary) << bytes;
  auto c = Connection::open(file);
  ASSERT_FALSE(c.ok());
  // SQLite's own open call does not read the header yet, so this error shows that Connection::open
  // goes on to touch the file's content.
  EXPECT_EQ(c.error().code, SQLITE_NOTADB);
  EXPECT_EQ(c.error().extended_code, SQLITE_NOTADB);
  EXPECT_EQ(c.error().message, "file is not a database");
}

TEST(SqliteOpen, AFolderInPlaceOfTheFileFails) {
  testenv::TempDir tmp;
  auto c = Connection::open(tmp.path());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().code, SQLITE_CANTOPEN);
  EXPECT_FALSE(c.error().message.empty());
}

TEST(SqliteStatement, BoundValuesComeBackWithTheirTypes) {
  testenv::TempDir tmp;
  Connection c = open_or_die(tmp.path() / "x.db");
  // Column v has no declared type and so no affinity: SQLite stores each value as bound. A TEXT
  // column would turn 2.5 into text.
  ASSERT_TRUE(c.execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v)").ok());
  // The length is passed because the text holds a NUL: a, NUL, b and the two bytes of an accented
  // e make 5. Without it the string would end after the a.
  const std::string nul_text("a\0b\xc3\xa9", 5);
  const std::string blob("\x00\xff\x80\x01", 4);
  // Spliced into the SQL this would close the literal and drop the table. Bound, it is plain data,
  // and the row count at the end shows the table survived.
  const std::string hostile = "x'); DROP TABLE t; --";
  auto ins = c.prepare("INSERT INTO t (k, v) VALUES (?1, ?2)");
  ASSERT_TRUE(ins.ok());
  // The reset must come before the next bind, as SQLite refuses to bind to a statement in mid-run.
  // An ASSERT in here leaves only the lambda, not the test.
  auto put = [&](std::int64_t k, auto&& bind_value) {
    ASSERT_TRUE(ins->bind_int(1, k).ok());
    ASSERT_TRUE(bind_value().ok());
    ASSERT_TRUE(ins->run().ok());
    ASSERT_TRUE(ins->reset().ok());
    EXPECT_EQ(c.changes(), 1);
  };
  // Both ends of the 64-bit range would be damaged by a detour through a 32-bit integer or a
  // double.
  put(1, [&] { return ins->bind_int(2, std::numeric_limits<std::int64_t>::min()); });
  put(2, [&] { return ins->bind_int(2, std::numeric_limits<std::int64_t>::max()); });
  put(3, [&] { return ins->bind_real(2, 2.5); });
  put(4, [&] { return ins->bind_text(2, nul_text); });
  put(5, [&] { return ins->bind_blob(2, blob); });
  put(6, [&] { return ins->bind_null(2); });
  put(7, [&] { return ins->bind_text(2, hostile); });
  put(8, [&] { return ins->bind_text(2, ""); });

  auto sel = c.prepare("SELECT v FROM t WHERE k = ?1");
  ASSERT_TRUE(sel.ok());
  // Leaves the statement standing on the row of key k, so the column checks after each call read
  // that row until the next call resets it.
  auto get = [&](std::int64_t k) {
    EXPECT_TRUE(sel->reset().ok());
    EXPECT_TRUE(sel->bind_int(1, k).ok());
    auto row = sel->step();
    EXPECT_TRUE(row.ok() && *row) << k;
  };
  get(1);
  EXPECT_EQ(sel->column_type(0), ColumnType::Integer);
  EXPECT_EQ(sel->column_int(0), std::numeric_limits<std::int64_t>::min());
  get(2);
  EXPECT_EQ(sel->column_int(0), std::numeric_limits<std::int64_t>::max());
  get(3);
  EXPECT_EQ(sel->column_type(0), ColumnType::Real);
  // 2.5 is exact in binary, so plain equality holds.
  EXPECT_EQ(sel->column_real(0), 2.5);
  get(4);
  EXPECT_EQ(sel->column_type(0), ColumnType::Text);
  EXPECT_EQ(sel->column_text(0), nul_text);
  get(5);
  EXPECT_EQ(sel->column_type(0), ColumnType::Blob);
  EXPECT_EQ(sel->column_blob(0), blob);
  get(6);
  EXPECT_EQ(sel->column_type(0), ColumnType::Null);
  // Reading a NULL as text does not fail; the column type is what tells that it was NULL.
  EXPECT_EQ(sel->column_text(0), "");
  get(7);
  EXPECT_EQ(sel->column_text(0), hostile);
  get(8);
  EXPECT_EQ(sel->column_type(0), ColumnType::Text);
  EXPECT_EQ(sel->column_text(0), "");
  EXPECT_EQ(int_of(c, "SELECT COUNT(*) FROM t"), 8);
}

TEST(SqliteStatement, ErrorsCarryPrimaryAndExtendedCodesAndText) {
  testenv::TempDir tmp;
  Connection c = open_or_die(tmp.path() / "x.db");
  ASSERT_TRUE(c.execute("CREATE TABLE t (v TEXT NOT NULL)").ok());

  auto syntax = c.prepare("SELEC 1");
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(syntax.error().code, SQLITE_ERROR);
  EXPECT_NE(syntax.error().message.find("syntax error"), std::string::npos);

  auto ins = c.prepare("INSERT INTO t (v) VALUES (?1)");
  ASSERT_TRUE(ins.ok());
  ASSERT_TRUE(ins->bind_null(1).ok());
  auto ran = ins->run();
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().code, SQLITE_CONSTRAINT);
  // The low byte of an extended code is the primary one: 1299 is 5 * 256 + 19, and 19 is
  // SQLITE_CONSTRAINT.
  EXPECT_EQ(ran.error().extended_code, SQLITE_CONSTRAINT_NOTNULL);
  EXPECT_NE(ran.error().message.find("NOT NULL"), std::string::npos);

  ASSERT_FALSE(ins->reset().ok());  // reset repeats the last failure
  // The statement has one parameter, so index 2 is out of range. The reset before it matters
  // although it reported a failure: in mid-run the bind would fail for another reason.
  auto range = ins->bind_int(2, 1);
  ASSERT_FALSE(range.ok());
  EXPECT_EQ(range.error().code, SQLITE_RANGE);
}

TEST(SqliteStatement, RefusesMoreThanOneStatement) {
  testenv::TempDir tmp;
  Connection c = open_or_die(tmp.path() / "x.db");
  ASSERT_TRUE(c.execute("CREATE TABLE t (v)").ok());
  // The refusal must come before the first statement runs. The final count of 1 is owed to the
  // next call alone.
  EXPECT_FALSE(c.execute("INSERT INTO t VALUES (1); DROP TABLE t").ok());
  EXPECT_TRUE(c.execute("INSERT INTO t VALUES (1); ").ok());
  // SQLite prepares blank text without an error and gives no statement, so the wrapper has to
  // refuse it itself.
  EXPECT_FALSE(c.execute("   ").ok());
  EXPECT_EQ(int_of(c, "SELECT COUNT(*) FROM t"), 1);
}

TEST(SqliteTransaction, RollsBackUnlessCommitted) {
  testenv::TempDir tmp;
  Connection c = open_or_die(tmp.path() / "x.db");
  ASSERT_TRUE(c.execute("CREATE TABLE t (v)").ok());
  for (auto kind : {TransactionKind::Deferred, TransactionKind::Immediate,
                    TransactionKind::Exclusive}) {
    {
      // Neither committed nor rolled back here: leaving the block must undo the insert, which
      // keeps the table empty for the next kind.
      auto tx = Transaction::begin(c, kind);
      ASSERT_TRUE(tx.ok());
      EXPECT_FALSE(c.autocommit());
      ASSERT_TRUE(c.execute("INSERT INTO t VALUES (1)").ok());
    }
    EXPECT_TRUE(c.autocommit());
    EXPECT_EQ(int_of(c, "SELECT COUNT(*) FROM t"), 0);
  }
  {
    auto tx = Transaction::begin(c, TransactionKind::Immediate);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (1)").ok());
    ASSERT_TRUE(tx->commit().ok());
    EXPECT_FALSE(tx->commit().ok());  // already finished
  }
  // The destructor of a committed transaction must not undo it.
  EXPECT_EQ(int_of(c, "SELECT COUNT(*) FROM t"), 1);
  {
    auto tx = Transaction::begin(c, TransactionKind::Deferred);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (2)").ok());
    ASSERT_TRUE(tx->rollback().ok());
  }
  EXPECT_EQ(int_of(c, "SELECT COUNT(*) FROM t"), 1);
}

TEST(SqliteTransaction, ImmediateWaitsForAnotherWriterThenProceeds) {
  testenv::TempDir tmp;
  const fs::path file = tmp.path() / "x.db";
  Connection holder = open_or_die(file);
  ASSERT_TRUE(holder.execute("CREATE TABLE t (v)").ok());
  // In WAL mode this takes the write lock but leaves readers alone, so the second connection is
  // held up at its own begin.
  auto held = Transaction::begin(holder, TransactionKind::Exclusive);
  ASSERT_TRUE(held.ok());

  std::atomic<bool> released{false};
  std::thread waiter_thread;
  // Not atomic: the waiter writes it and this thread reads it only after the join, which orders
  // the two.
  common::sqlite::Status outcome = common::Unit{};
  waiter_thread = std::thread([&] {
    Connection waiter = open_or_die(file);
    auto tx = Transaction::begin(waiter, TransactionKind::Immediate);
    if (!tx) {
      outcome = common::err(tx.error());
      return;
    }
    // The write lock can only be ours once the holder has let go.
    EXPECT_TRUE(released.load());
    outcome = tx->commit();
  });
  // Time for the waiter to reach its begin. Should it be slower, it finds the lock free and the
  // test still passes, having proved less.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Set before the commit. The other way round, the waiter could get the lock and still read
  // false.
  released = true;
  ASSERT_TRUE(held->commit().ok());
  waiter_thread.join();
  EXPECT_TRUE(outcome.ok()) << outcome.error().message;
}

}  // namespace
