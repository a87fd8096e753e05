#pragma once
// A thin owner of SQLite connections and statements, shared by the spool and
// the registry databases.
//
// Every connection is opened the same way: read-write, created when missing,
// extended result codes, no per-connection mutex (one thread per connection),
// a busy wait of 5000 ms, and write-ahead logging. Values always travel as
// bound parameters. Failures come back as values carrying SQLite's codes and
// text; nothing here throws.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace common::sqlite {

// How long a connection waits for another connection's lock.
inline constexpr int kBusyTimeoutMs = 5000;

struct Error {
  int code = 0;           // primary result code, e.g. SQLITE_BUSY
  int extended_code = 0;  // extended result code, e.g. SQLITE_BUSY_SNAPSHOT
  std::string message;    // SQLite's text for the failure
  int system_errno = 0;   // the system's error behind it (ENOSPC, EACCES...); 0: none known
};

// The error of a stored value whose type is not the one a reader needs.
Error type_mismatch(std::string message);

template <class T>
using Result = common::Result<T, Error>;
using Status = common::Status<Error>;

enum class ColumnType { Integer, Real, Text, Blob, Null };

class Connection;

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as ?1, ?2, ... in the statement text.
  Status bind_int(int index, std::int64_t value);
  Status bind_real(int index, double value);
  Status bind_text(int index, std::string_view value);
  Status bind_blob(int index, std::string_view bytes);
  Status bind_null(int index);

  // Runs the statement to its next row: true when a row is ready to be read,
  // false when the statement has finished.
  Result<bool> step();
  // Steps to the end, discarding any rows.
  Status run();
  // Makes the statement ready to run again; bindings stay.
  Status reset();

  // Columns of the current row, numbered from 0. The readers convert as
  // SQLite does; check column_type first where the stored type matters.
  int column_count() const;
  ColumnType column_type(int column) const;
  std::int64_t column_int(int column) const;
  double column_real(int column) const;
  std::string column_text(int column) const;
  std::string column_blob(int column) const;
  // A column as the stored type says: the text when it is stored as text and
  // is valid UTF-8, the integer when it is stored as an integer; nothing
  // otherwise, never a conversion.
  std::optional<std::string> stored_text(int column) const;
  std::optional<std::int64_t> stored_int(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Error last_error(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// What a crash may cost a database. Durable: every commit is synced before
// it returns, and the last connection to close folds the write-ahead log
// back into the file and removes it. Rebuildable, for a database whose rows
// their owners write again at their next start: commits are not synced (a
// power loss may undo the last ones, never corrupt the file) and the log is
// left in place at close, folded back only once it has grown past some
// pages (or earlier, by a process that asks: fold_log_early), so that a
// short-lived process writes and syncs little beyond its own rows.
enum class Keeping { Durable, Rebuildable };

class Connection {
 public:
  // Opens the database file (created when missing, readable and writable by
  // its owner only), sets the busy wait, then the pragmas journal_mode WAL and
  // busy_timeout 5000. The journal mode reported back is not checked: a
  // database that cannot switch keeps its mode. Any failure closes the
  // connection and is returned.
  static Result<Connection> open(const std::filesystem::path& file,
                                 Keeping keeping = Keeping::Durable);
  // Opens a database file that exists, to read it: the same way but without
  // creating the file, without touching its journal mode and its sync level
  // (a commit through it is synced), and with the log kept or folded at
  // close as `keeping` says. A missing file fails with SQLITE_CANTOPEN.
  static Result<Connection> open_existing(const std::filesystem::path& file,
                                          Keeping keeping = Keeping::Durable);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // One statement; any text after its end is refused.
  Result<Statement> prepare(std::string_view sql);
  // Prepares and runs one statement without parameters, discarding rows.
  Status execute(std::string_view sql);
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // True outside an explicit transaction.
  bool autocommit() const;
  // Folds the write-ahead log of a Rebuildable database back into its file
  // and empties it when it holds more than a few pages: for a process that
  // is about to write anyway, off the path someone waits on, so that the
  // syncs of the fold and of the log's new start fall on it.
  Status fold_log_early();

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  Error last_error(int rc) const;
  // Leaves the log of a rebuildable database in place at close.
  Status keep_log_at_close(Keeping keeping);

  sqlite3* db_ = nullptr;
};

enum class TransactionKind { Deferred, Immediate, Exclusive };

// An explicit transaction that is rolled back when it goes out of scope
// without a successful commit.
class Transaction {
 public:
  // "BEGIN", "BEGIN IMMEDIATE" or "BEGIN EXCLUSIVE"; the immediate and
  // exclusive forms wait for the write lock up to the busy time-out.
  static Result<Transaction> begin(Connection& connection, TransactionKind kind);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Status commit();
  Status rollback();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}

  Connection* connection_ = nullptr;  // null once finished or moved from
};

}  // namespace common::sqlite
