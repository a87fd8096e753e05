#include "common/msg/spool.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/base/time.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"

namespace common::spool {

namespace {

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";
constexpr std::string_view kAddDelivered =
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0";
constexpr std::string_view kAddDeferred =
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0";
// Delivered rows stay in the table for good; these partial indexes keep the
// pending queries and the expiry purge from scanning them.
constexpr std::string_view kPendingIndex =
    "CREATE INDEX IF NOT EXISTS messages_pending ON messages (id) WHERE delivered = 0";
constexpr std::string_view kExpiringIndex =
    "CREATE INDEX IF NOT EXISTS messages_expiring ON messages (id) WHERE ttl_seconds > 0";

// The stamp (SQLite's user_version) of a spool whose table, columns and
// indexes are complete.
constexpr std::int64_t kSchemaVersion = 2;
constexpr std::string_view kStampVersion = "PRAGMA user_version = 2";
// The pending rows a hook has shown cut, too long for its block: hooks pass
// them by, so that the messages behind them get through, while they stay
// pending for a listener, which shows them whole. A table of its own keeps
// `messages` as every reader knows it.
constexpr std::string_view kCreateHookShown =
    "CREATE TABLE IF NOT EXISTS hook_shown (id INTEGER PRIMARY KEY)";
constexpr std::string_view kMarkHookShown = "INSERT OR IGNORE INTO hook_shown (id) VALUES (?1)";
constexpr std::string_view kProbeColumns = "SELECT delivered, deferred FROM messages LIMIT 0";

constexpr std::string_view kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";
constexpr std::string_view kInsertDeferred =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 1)";
constexpr std::string_view kPurge =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
constexpr std::string_view kCount =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr std::string_view kCountNonDeferred =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr std::string_view kSelectAll =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view kSelectNonDeferred =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
constexpr std::string_view kSelectNonDeferredMeta =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND deferred = 0 "
    "ORDER BY id ASC";
constexpr std::string_view kSelectAllMeta =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view kSelectForHooks =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND "
    "id NOT IN (SELECT id FROM hook_shown) ORDER BY id ASC";
constexpr std::string_view kSelectFirst =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC LIMIT 1";
constexpr std::string_view kAnyPending = "SELECT 1 FROM messages WHERE delivered = 0 LIMIT 1";
constexpr std::string_view kMark = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr std::string_view kUnmark = "UPDATE messages SET delivered = 0 WHERE id = ?1";

constexpr std::string_view kReplyToPrefix = "__REPLY_TO__:";

// The hook marker: "a row may be pending that no hook drain has looked at".
// `.has-messages` cannot say that: it stays after the spool is drained, and
// only the soft stop removes it. A drain that looks renames the marker to the
// claim instead of deleting it, and deletes the claim once it is done; a hook
// that dies half-way leaves the claim, which every later drain takes as a
// marker, so its death hides no row.
constexpr std::string_view kHookMarker = ".hook-pending";
constexpr std::string_view kHookClaim = ".hook-pending.taken";

SpoolError database_error(sqlite::Error e) {
  SpoolError out;
  out.kind = SpoolError::Kind::Database;
  out.message = e.message;
  out.database = std::move(e);
  return out;
}

SpoolError file_system_error(std::error_code ec, const fs::path& path) {
  SpoolError out;
  out.kind = SpoolError::Kind::FileSystem;
  out.message = "cannot create " + platform::path_utf8(path) + ": " + ec.message();
  out.file_system = ec;
  return out;
}

// Forwards the error of a failed SQLite step.
template <class T>
Err<SpoolError> fail(common::Result<T, sqlite::Error>&& r) {
  return err(database_error(std::move(r).error()));
}

// True when the id, joined onto the folder, names exactly one folder below it.
bool names_one_folder(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("\\/:\0", 4)) == std::string_view::npos;
}

Status check_id(std::string_view id) {
  if (names_one_folder(id)) return Unit{};
  SpoolError out;
  out.kind = SpoolError::Kind::InvalidId;
  out.message = "INVALID_ID:" + std::string(id);
  return err(std::move(out));
}

// Makes the perch folder and any missing parent, each readable by its owner
// only.
Status make_perch_folder(const fs::path& perch) {
  std::error_code ec;
  if (fs::exists(perch, ec)) return Unit{};
  std::vector<fs::path> missing;
  for (fs::path p = perch; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  fs::create_directories(perch, ec);
  if (ec) return err(file_system_error(ec, perch));
  for (const fs::path& p : missing) {
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return err(file_system_error(ec, p));
  }
  return Unit{};
}

// The current row as (id, from_id, body[, created_at]) with the stored types;
// nothing when a column holds another type.
std::optional<SpoolRow> read_row(const sqlite::Statement& s, bool with_created_at) {
  auto id = s.stored_int(0);
  auto from_id = s.stored_text(1);
  auto body = s.stored_text(2);
  if (!id || !from_id || !body) return std::nullopt;
  SpoolRow row{*id, std::move(*from_id), std::move(*body), 0};
  if (with_created_at) {
    auto created_at = s.stored_int(3);
    if (!created_at) return std::nullopt;
    row.created_at = *created_at;
  }
  return row;
}

// The file's version stamp; 0 when it cannot be read.
std::int64_t schema_version(sqlite::Connection& conn) {
  auto stmt = conn.prepare("PRAGMA user_version");
  if (!stmt) return 0;
  auto row = stmt->step();
  return row && *row ? stmt->column_int(0) : 0;
}

std::string drained_text(const SpoolRow& row) {
  if (row.from_id.empty()) return row.body;
  std::string out;
  out.reserve(kReplyToPrefix.size() + row.from_id.size() + 1 + row.body.size());
  out.append(kReplyToPrefix).append(row.from_id).append("\n").append(row.body);
  return out;
}

std::vector<std::string> drained_texts(const std::vector<SpoolRow>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const SpoolRow& row : rows) out.push_back(drained_text(row));
  return out;
}

// Every row the query yields that reads with the stored types, or the first
// `max_rows` of them (no further row is read). An error while stepping (a
// damaged or unreadable file) fails the whole query: the rows read before it
// are not the list.
Result<std::vector<SpoolRow>> query_rows(sqlite::Connection& conn, std::string_view query,
                                         bool with_created_at, std::size_t max_rows = SIZE_MAX) {
  auto stmt = conn.prepare(query);
  if (!stmt) return fail(std::move(stmt));
  std::vector<SpoolRow> rows;
  while (rows.size() < max_rows) {
    auto more = stmt->step();
    if (!more) return fail(std::move(more));
    if (!*more) break;
    if (auto row = read_row(*stmt, with_created_at)) rows.push_back(std::move(*row));
  }
  return rows;
}

// Sets `delivered` on each row (or clears it), one single-row update per id,
// stopping at the first failure.
Status mark_rows(sqlite::Connection& conn, const std::vector<std::int64_t>& ids,
                 std::string_view update = kMark) {
  auto stmt = conn.prepare(update);
  if (!stmt) return fail(std::move(stmt));
  for (std::int64_t id : ids) {
    if (auto s = stmt->bind_int(1, id); !s) return fail(std::move(s));
    if (auto s = stmt->run(); !s) return fail(std::move(s));
    if (auto s = stmt->reset(); !s) return fail(std::move(s));
  }
  return Unit{};
}

Result<sqlite::Transaction> begin_immediate(sqlite::Connection& conn) {
  auto tx = sqlite::Transaction::begin(conn, sqlite::TransactionKind::Immediate);
  if (!tx) return fail(std::move(tx));
  return std::move(tx).value();
}

Status commit(sqlite::Transaction& tx) {
  if (auto s = tx.commit(); !s) return fail(std::move(s));
  return Unit{};
}

// False only when the spool surely holds no pending row; a failed look says
// true, so that the caller goes on to the locked read.
bool has_pending_row(sqlite::Connection& conn) {
  auto stmt = conn.prepare(kAnyPending);
  if (!stmt) return true;
  auto row = stmt->step();
  return !row || *row;
}

// Reads the pending rows of `query` (at most `max_rows` of them) and marks
// the ones handed out, all under one write lock: `pick` (when given) decides
// which rows go. With `look_first`, a spool with nothing pending is left
// without taking the write lock (nor purging expired rows), which is what
// most hook starts meet.
Result<std::vector<SpoolRow>> take_rows(std::string_view perch_id, const fs::path& folder,
                                        std::string_view query, bool with_created_at,
                                        const RowPicker* pick, bool look_first = false,
                                        std::size_t max_rows = SIZE_MAX) {
  auto conn = open_spool(perch_id, folder);
  if (!conn) return err(std::move(conn).error());
  if (look_first && !has_pending_row(*conn)) return std::vector<SpoolRow>{};
  auto tx = begin_immediate(*conn);
  if (!tx) return err(std::move(tx).error());
  if (auto s = purge_expired(*conn); !s) return err(std::move(s).error());
  auto rows = query_rows(*conn, query, with_created_at, max_rows);
  if (!rows) return rows;
  if (pick != nullptr) {
    std::vector<SpoolRow> picked;
    for (std::size_t index : (*pick)(*rows)) {
      if (index < rows->size()) picked.push_back(std::move((*rows)[index]));
    }
    *rows = std::move(picked);
  }
  std::vector<std::int64_t> ids;
  ids.reserve(rows->size());
  for (const SpoolRow& row : *rows) ids.push_back(row.id);
  if (auto s = mark_rows(*conn, ids); !s) return err(std::move(s).error());
  if (auto s = commit(*tx); !s) return err(std::move(s).error());
  return rows;
}

// The picker of the first rows that `choose` accepts; `left` is set to how
// many of the rows shown it passed over.
RowPicker leading_rows(const PrefixChooser& choose, std::size_t& left) {
  return [&choose, &left](const std::vector<SpoolRow>& pending) {
    std::vector<std::size_t> leading(std::min(choose(pending), pending.size()));
    for (std::size_t i = 0; i < leading.size(); ++i) leading[i] = i;
    left = pending.size() - leading.size();
    return leading;
  };
}

Status insert(std::string_view perch_id, std::string_view from_id, std::string_view body,
              const fs::path& folder, std::string_view statement) {
  auto conn = open_spool(perch_id, folder);
  if (!conn) return err(std::move(conn).error());
  const std::int64_t now = time::now_unix();
  auto stmt = conn->prepare(statement);
  if (!stmt) return fail(std::move(stmt));
  for (auto s : {stmt->bind_text(1, from_id), stmt->bind_text(2, body), stmt->bind_int(3, now),
                 stmt->bind_int(4, 0)}) {
    if (!s) return fail(std::move(s));
  }
  if (auto s = stmt->run(); !s) return fail(std::move(s));
  touch_has_messages(perch_id, folder);
  // Only now: a hook that took the marker before this row was committed must
  // find a new one.
  (void)platform::fs::touch(folder / platform::path_from_utf8(perch_id) / kHookMarker);
  return Unit{};
}

Result<std::int64_t> count_on(sqlite::Connection& conn, std::string_view query) {
  const std::int64_t now = time::now_unix();
  auto stmt = conn.prepare(query);
  if (!stmt) return fail(std::move(stmt));
  if (auto s = stmt->bind_int(1, now); !s) return fail(std::move(s));
  auto row = stmt->step();
  if (!row) return fail(std::move(row));
  return *row ? stmt->column_int(0) : 0;
}

Result<std::int64_t> count(std::string_view perch_id, const fs::path& folder,
                           std::string_view query) {
  auto conn = open_spool(perch_id, folder);
  if (!conn) return err(std::move(conn).error());
  return count_on(*conn, query);
}

}  // namespace

std::string describe(const SpoolError& error) {
  if (error.kind == SpoolError::Kind::Database) {
    if (error.database.code == SQLITE_FULL) return std::generic_category().message(ENOSPC);
    if (error.database.system_errno != 0) {
      return std::generic_category().message(error.database.system_errno) + " (" + error.message +
             ")";
    }
  }
  return error.message;
}

Result<sqlite::Connection> open_spool(std::string_view perch_id, const fs::path& folder) {
  if (auto s = check_id(perch_id); !s) return err(std::move(s).error());
  const fs::path perch = folder / platform::path_from_utf8(perch_id);
  if (auto s = make_perch_folder(perch); !s) return err(std::move(s).error());
  auto conn = sqlite::Connection::open(perch / "spool.db");
  if (!conn) return fail(std::move(conn));
  // Every hook opens the spool, so a file already brought up to date is
  // recognised by its version stamp instead of by running the schema
  // statements again (they cost more than the hook's own queries).
  if (schema_version(*conn) == kSchemaVersion) return std::move(conn).value();
  if (auto s = conn->execute(kCreateTable); !s) return fail(std::move(s));
  if (auto s = conn->execute(kCreateHookShown); !s) return fail(std::move(s));
  // Tables written by older versions may lack these columns; on a current
  // table the additions fail as duplicates, which is expected.
  (void)conn->execute(kAddDelivered);
  (void)conn->execute(kAddDeferred);
  // The indexes only speed the queries up: a spool without them still
  // works. The stamp goes on only once the columns and both indexes are
  // known to be there.
  const bool pending_index = conn->execute(kPendingIndex).ok();
  const bool expiring_index = conn->execute(kExpiringIndex).ok();
  const bool columns = conn->prepare(kProbeColumns).ok();
  if (pending_index && expiring_index && columns) (void)conn->execute(kStampVersion);
  return std::move(conn).value();
}

Status spool_message(std::string_view perch_id, std::string_view from_id, std::string_view body,
                     const fs::path& folder) {
  return insert(perch_id, from_id, body, folder, kInsert);
}

Status spool_message_deferred(std::string_view perch_id, std::string_view from_id,
                              std::string_view body, const fs::path& folder) {
  return insert(perch_id, from_id, body, folder, kInsertDeferred);
}

Result<std::int64_t> pending_count(std::string_view perch_id, const fs::path& folder) {
  return count(perch_id, folder, kCount);
}

Result<std::int64_t> pending_count_non_deferred(std::string_view perch_id,
                                                const fs::path& folder) {
  return count(perch_id, folder, kCountNonDeferred);
}

namespace {

// The spool of a perch that has one, opened without creating: a spool
// removed meanwhile is not made again. Nothing when there is none.
Result<std::optional<sqlite::Connection>> open_if_present(std::string_view perch_id,
                                                          const fs::path& folder) {
  if (auto s = check_id(perch_id); !s) return err(std::move(s).error());
  const fs::path file = folder / platform::path_from_utf8(perch_id) / "spool.db";
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::optional<sqlite::Connection>();
  auto conn = sqlite::Connection::open_existing(file);
  if (!conn) return fail(std::move(conn));
  return std::optional<sqlite::Connection>(std::move(*conn));
}

}  // namespace

Result<std::optional<std::int64_t>> pending_count_if_present(std::string_view perch_id,
                                                             const fs::path& folder) {
  auto conn = open_if_present(perch_id, folder);
  if (!conn) return err(std::move(conn).error());
  if (!*conn) return std::optional<std::int64_t>();
  auto n = count_on(**conn, kCount);
  if (!n) return err(std::move(n).error());
  return std::optional<std::int64_t>(*n);
}

Result<std::optional<std::int64_t>> newest_row_id_if_present(std::string_view perch_id,
                                                             const fs::path& folder) {
  auto conn = open_if_present(perch_id, folder);
  if (!conn) return err(std::move(conn).error());
  if (!*conn) return std::optional<std::int64_t>();
  auto stmt = (*conn)->prepare("SELECT COALESCE(MAX(id), 0) FROM messages");
  if (!stmt) return fail(std::move(stmt));
  auto row = stmt->step();
  if (!row) return fail(std::move(row));
  return std::optional<std::int64_t>(*row ? stmt->column_int(0) : 0);
}

Result<std::vector<std::string>> drain_all(std::string_view perch_id, const fs::path& folder) {
  auto rows = take_rows(perch_id, folder, kSelectAll, false, nullptr);
  if (!rows) return err(std::move(rows).error());
  return drained_texts(*rows);
}

Result<std::vector<std::string>> drain_non_deferred(std::string_view perch_id,
                                                    const fs::path& folder) {
  auto rows = take_rows(perch_id, folder, kSelectNonDeferred, false, nullptr);
  if (!rows) return err(std::move(rows).error());
  return drained_texts(*rows);
}

Result<std::vector<SpoolRow>> drain_non_deferred_with_metadata(std::string_view perch_id,
                                                               const fs::path& folder) {
  return take_rows(perch_id, folder, kSelectNonDeferredMeta, true, nullptr);
}

Result<std::vector<SpoolRow>> drain_all_prefix(std::string_view perch_id, const fs::path& folder,
                                               const PrefixChooser& choose) {
  std::size_t left = 0;
  const RowPicker prefix = leading_rows(choose, left);
  return take_rows(perch_id, folder, kSelectAllMeta, true, &prefix, true);
}

Result<std::optional<SpoolRow>> drain_first(std::string_view perch_id, const fs::path& folder) {
  auto rows = take_rows(perch_id, folder, kSelectAllMeta, true, nullptr, true, 1);
  if (!rows) return err(std::move(rows).error());
  if (rows->empty()) return std::optional<SpoolRow>();
  return std::optional<SpoolRow>(std::move(rows->front()));
}

Result<std::vector<SpoolRow>> drain_marked_prefix(std::string_view perch_id, const fs::path& folder,
                                                  const PrefixChooser& choose,
                                                  std::size_t max_rows) {
  if (auto s = check_id(perch_id); !s) return err(std::move(s).error());
  const fs::path perch = folder / platform::path_from_utf8(perch_id);
  const fs::path marker = perch / kHookMarker;
  const fs::path claim = perch / kHookClaim;
  std::error_code ec;
  if (platform::fs::rename_over(marker, claim) == std::errc::no_such_file_or_directory &&
      !fs::exists(fs::symlink_status(claim, ec))) {
    return std::vector<SpoolRow>{};
  }
  // Any other failure to take the marker leaves it in place: reading anyway
  // can only cost time.
  Result<std::vector<SpoolRow>> taken = std::vector<SpoolRow>{};
  std::size_t left = 0;
  if (fs::exists(perch / "spool.db", ec)) {
    const RowPicker prefix = leading_rows(choose, left);
    taken = take_rows(perch_id, folder, kSelectForHooks, true, &prefix, true, max_rows);
  }
  // A claim that cannot be handed back as a marker stays: it still tells the
  // next drain to look.
  if ((!taken || left > 0) && !platform::fs::touch(marker)) return taken;
  fs::remove(claim, ec);
  return taken;
}

Result<std::vector<SpoolRow>> drain_picked(std::string_view perch_id, const fs::path& folder,
                                           const RowPicker& pick) {
  return take_rows(perch_id, folder, kSelectAllMeta, true, &pick);
}

Result<std::optional<std::string>> drain_one(std::string_view perch_id, const fs::path& folder) {
  auto conn = open_spool(perch_id, folder);
  if (!conn) return err(std::move(conn).error());
  auto tx = begin_immediate(*conn);
  if (!tx) return err(std::move(tx).error());
  if (auto s = purge_expired(*conn); !s) return err(std::move(s).error());
  std::optional<SpoolRow> row;
  {
    auto first = conn->prepare(kSelectFirst);
    if (!first) return fail(std::move(first));
    auto found = first->step();
    if (!found) return fail(std::move(found));
    if (!*found) {
      if (auto s = commit(*tx); !s) return err(std::move(s).error());
      return std::optional<std::string>();
    }
    row = read_row(*first, false);
  }
  if (!row) {
    // The purge above stands; only the unreadable row is refused.
    (void)commit(*tx);
    return err(database_error(
        sqlite::type_mismatch("spool row cannot be read as integer, text, text")));
  }
  if (auto s = mark_rows(*conn, {row->id}); !s) return err(std::move(s).error());
  if (auto s = commit(*tx); !s) return err(std::move(s).error());
  return std::optional<std::string>(drained_text(*row));
}

Result<std::vector<SpoolRow>> peek_all(std::string_view perch_id, const fs::path& folder) {
  auto conn = open_spool(perch_id, folder);
  if (!conn) return err(std::move(conn).error());
  if (auto s = purge_expired(*conn); !s) return err(std::move(s).error());
  return query_rows(*conn, kSelectAllMeta, true);
}

namespace {

// Runs `update` on each row inside one immediate transaction: all or none.
Status update_rows(std::string_view perch_id, const std::vector<std::int64_t>& ids,
                   const fs::path& folder, std::string_view update) {
  auto conn = open_spool(perch_id, folder);
  if (!conn) return err(std::move(conn).error());
  auto tx = begin_immediate(*conn);
  if (!tx) return err(std::move(tx).error());
  if (auto s = mark_rows(*conn, ids, update); !s) return s;
  return commit(*tx);
}

}  // namespace

Status mark_delivered(std::string_view perch_id, const std::vector<std::int64_t>& ids,
                      const fs::path& folder) {
  if (ids.empty()) return Unit{};
  return update_rows(perch_id, ids, folder, kMark);
}

Status mark_undelivered(std::string_view perch_id, const std::vector<std::int64_t>& ids,
                        const fs::path& folder) {
  if (ids.empty()) return Unit{};
  if (auto s = update_rows(perch_id, ids, folder, kUnmark); !s) return s;
  (void)platform::fs::touch(folder / platform::path_from_utf8(perch_id) / kHookMarker);
  return Unit{};
}

Status mark_hook_shown(std::string_view perch_id, std::int64_t id, const fs::path& folder) {
  auto conn = open_spool(perch_id, folder);
  if (!conn) return err(std::move(conn).error());
  auto stmt = conn->prepare(kMarkHookShown);
  if (!stmt) return fail(std::move(stmt));
  if (auto s = stmt->bind_int(1, id); !s) return fail(std::move(s));
  if (auto s = stmt->run(); !s) return fail(std::move(s));
  return Unit{};
}

Status purge_expired(sqlite::Connection& connection) {
  const std::int64_t now = time::now_unix();
  auto stmt = connection.prepare(kPurge);
  if (!stmt) return fail(std::move(stmt));
  if (auto s = stmt->bind_int(1, now); !s) return fail(std::move(s));
  if (auto s = stmt->run(); !s) return fail(std::move(s));
  return Unit{};
}

void touch_has_messages(std::string_view perch_id, const fs::path& folder) {
  if (!names_one_folder(perch_id)) return;
  // Beside the spool it announces, in the folder the caller gave: looking the
  // kezery folder up again could stop the process (when it cannot be made)
  // in the middle of a listener's release.
  (void)platform::fs::touch_emptied(folder / platform::path_from_utf8(perch_id) / ".has-messages");
}

}  // namespace common::spool
