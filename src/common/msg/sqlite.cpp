#include "common/msg/sqlite.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "common/base/utf8.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"

namespace common::sqlite {

namespace fs = std::filesystem;

namespace {

// Read-write, create, URI names, no per-connection mutex, and extended result
// codes from the open on.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                           SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;

Error make_error(sqlite3* db, int rc) {
  Error e;
  e.extended_code = rc;
  e.code = rc & 0xff;
  // The connection's message belongs to this failure only when its recorded
  // code is the one we were handed.
  if (db != nullptr && sqlite3_extended_errcode(db) == rc) {
    e.message = sqlite3_errmsg(db);
    e.system_errno = sqlite3_system_errno(db);
  } else {
    e.message = sqlite3_errstr(rc);
  }
  return e;
}

// A link in place of the database or of the files SQLite keeps beside it
// (its log and the log's index): the database is written through whatever
// stands there, so a link would make a file elsewhere one. The error for
// one, or nothing; `exists` tells whether the database itself is there.
std::optional<Error> link_in_place(const fs::path& target, bool& exists) {
  using platform::fs::EntryKind;
  const EntryKind kind = platform::fs::entry_kind(target);
  exists = kind != EntryKind::Missing;
  const auto refused = [](std::string path) {
    Error e;
    e.code = SQLITE_CANTOPEN;
    e.extended_code = SQLITE_CANTOPEN;
    e.message = std::move(path) + " is a link, not followed";
    e.system_errno = ELOOP;
    return e;
  };
  const std::string name = platform::path_utf8(target);
  if (kind == EntryKind::Link) return refused(name);
  for (const char* beside : {"-wal", "-shm"}) {
    if (platform::fs::entry_kind(platform::path_from_utf8(name + beside)) == EntryKind::Link) {
      return refused(name + beside);
    }
  }
  return std::nullopt;
}

Error misuse(std::string message) {
  return Error{SQLITE_MISUSE, SQLITE_MISUSE, std::move(message)};
}

// Switching a new database to write-ahead logging needs an exclusive lock,
// which SQLite takes without calling the busy handler: a connection that meets
// another one setting up the same new file would fail at once. It waits here
// instead, as long as the busy wait would.
Status switch_to_wal(Connection& conn) {
  using Clock = std::chrono::steady_clock;
  const auto give_up = Clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    auto s = conn.execute("PRAGMA journal_mode = WAL");
    if (s || s.error().code != SQLITE_BUSY || Clock::now() >= give_up) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Every process that opens a file no connection holds reads its whole log
// again, and forgets how much of it the file already holds: a log that no
// close folds back would only grow. A commit that leaves it longer than
// kLongLogFrames pages folds it into the file and empties it. The fold and
// the next commit, which starts the log anew, each sync: a process that can
// afford them folds earlier, past kEarlyFoldFrames (fold_log_early), so
// that a commit in a path someone waits on rarely meets them.
constexpr int kLongLogFrames = 96;
constexpr int kEarlyFoldFrames = 16;
int fold_long_log(void*, sqlite3* db, const char* name, int frames) {
  if (frames >= kLongLogFrames) {
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  }
  return SQLITE_OK;
}

std::string utf8_name(const fs::path& p) { return platform::path_utf8(p); }

}  // namespace

Error type_mismatch(std::string message) {
  return Error{SQLITE_MISMATCH, SQLITE_MISMATCH, std::move(message)};
}

// ---- Statement -------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Error Statement::last_error(int rc) const { return make_error(db_, rc); }

Status Statement::bind_int(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return err(last_error(rc));
  return Unit{};
}

Status Statement::bind_real(int index, double value) {
  const int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return err(last_error(rc));
  return Unit{};
}

Status Statement::bind_text(int index, std::string_view value) {
  // SQLite copies the bytes, so the caller's buffer may go away before the
  // statement runs. Explicit lengths keep embedded NUL bytes.
  const int rc =
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return err(last_error(rc));
  return Unit{};
}

Status Statement::bind_blob(int index, std::string_view bytes) {
  const int rc = sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return err(last_error(rc));
  return Unit{};
}

Status Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return err(last_error(rc));
  return Unit{};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return err(last_error(rc));
}

Status Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return err(std::move(r).error());
    if (!*r) return Unit{};
  }
}

Status Statement::reset() {
  const int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return err(last_error(rc));
  return Unit{};
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Real;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

std::int64_t Statement::column_int(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::column_real(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::column_text(int column) const {
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  const int n = sqlite3_column_bytes(stmt_, column);
  if (p == nullptr || n <= 0) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::optional<std::string> Statement::stored_text(int column) const {
  if (column_type(column) != ColumnType::Text) return std::nullopt;
  std::string text = column_text(column);
  if (!utf8::is_valid(text)) return std::nullopt;
  return text;
}

std::optional<std::int64_t> Statement::stored_int(int column) const {
  if (column_type(column) != ColumnType::Integer) return std::nullopt;
  return column_int(column);
}

std::string Statement::column_blob(int column) const {
  const void* p = sqlite3_column_blob(stmt_, column);
  const int n = sqlite3_column_bytes(stmt_, column);
  if (p == nullptr || n <= 0) return {};
  return std::string(static_cast<const char*>(p), static_cast<std::size_t>(n));
}

// ---- Connection ------------------------------------------------------------

Result<Connection> Connection::open(const fs::path& file, Keeping keeping) {
  // An absolute name can never be read as a "file:" URI.
  std::error_code ec;
  fs::path target = fs::absolute(file, ec);
  if (ec) target = file;
  bool existed = false;
  if (auto refused = link_in_place(target, existed)) return err(std::move(*refused));

  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(utf8_name(target).c_str(), &raw, kOpenFlags, nullptr);
  Connection conn(raw);  // closes the handle on every path below
  if (rc != SQLITE_OK) return err(make_error(raw, rc));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);

  // Restrict a file we just created before the write-ahead log and its
  // shared-memory file come into being: SQLite gives those the database
  // file's permissions. Best effort; the folders above are owner-only too.
  if (!existed) {
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace, ec);
  }

  if (auto s = switch_to_wal(conn); !s) return err(std::move(s).error());
  if (keeping == Keeping::Rebuildable) {
    if (auto s = conn.execute("PRAGMA synchronous = NORMAL"); !s) return err(std::move(s).error());
    sqlite3_wal_hook(raw, fold_long_log, nullptr);
  }
  if (auto s = conn.keep_log_at_close(keeping); !s) return err(std::move(s).error());
  return conn;
}

Status Connection::keep_log_at_close(Keeping keeping) {
  if (keeping == Keeping::Durable) return Unit{};
  // The log stays behind at close.
  if (const int c = sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      c != SQLITE_OK) {
    return err(make_error(db_, c));
  }
  return Unit{};
}

Result<Connection> Connection::open_existing(const fs::path& file, Keeping keeping) {
  std::error_code ec;
  fs::path target = fs::absolute(file, ec);
  if (ec) target = file;
  bool existed = false;
  if (auto refused = link_in_place(target, existed)) return err(std::move(*refused));
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(utf8_name(target).c_str(), &raw, kOpenFlags & ~SQLITE_OPEN_CREATE, nullptr);
  Connection conn(raw);
  if (rc != SQLITE_OK) return err(make_error(raw, rc));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  if (auto s = conn.keep_log_at_close(keeping); !s) return err(std::move(s).error());
  return conn;
}

Status Connection::fold_log_early() {
  const char* name = sqlite3_db_filename(db_, "main");
  if (name == nullptr || *name == '\0') return Unit{};
  std::error_code ec;
  const auto log_bytes = fs::file_size(platform::path_from_utf8(std::string(name) + "-wal"), ec);
  // A log's header, then its frames: a page and a frame header each.
  constexpr std::uintmax_t kFrameBytes = 4096 + 24;
  if (ec || log_bytes < 32 + kEarlyFoldFrames * kFrameBytes) return Unit{};
  const int rc =
      sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (rc != SQLITE_OK) return err(last_error(rc));
  return Unit{};
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() { sqlite3_close_v2(db_); }

Error Connection::last_error(int rc) const { return make_error(db_, rc); }

Result<Statement> Connection::prepare(std::string_view sql) {
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return err(misuse("statement too long"));
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    return err(last_error(rc));
  }
  Statement stmt(db_, raw);
  if (raw == nullptr) return err(misuse("empty statement"));
  const std::string_view rest = sql.substr(static_cast<std::size_t>(tail - sql.data()));
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    return err(misuse("more than one statement"));
  }
  return stmt;
}

Status Connection::execute(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return err(std::move(stmt).error());
  return stmt->run();
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

// ---- Transaction -----------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& connection, TransactionKind kind) {
  const char* sql = kind == TransactionKind::Immediate   ? "BEGIN IMMEDIATE"
                    : kind == TransactionKind::Exclusive ? "BEGIN EXCLUSIVE"
                                                         : "BEGIN";
  if (auto s = connection.execute(sql); !s) return err(std::move(s).error());
  return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
  if (connection_ != nullptr) (void)rollback();
}

Status Transaction::commit() {
  if (connection_ == nullptr) return err(misuse("transaction already finished"));
  auto s = connection_->execute("COMMIT");
  // A failed COMMIT can leave the transaction open; the destructor then rolls
  // it back.
  if (s || connection_->autocommit()) connection_ = nullptr;
  return s;
}

Status Transaction::rollback() {
  if (connection_ == nullptr) return err(misuse("transaction already finished"));
  Connection* c = std::exchange(connection_, nullptr);
  // Some failures (a full disk, an I/O error) end the transaction by
  // themselves; there is then nothing left to roll back.
  if (c->autocommit()) return Unit{};
  return c->execute("ROLLBACK");
}

}  // namespace common::sqlite
