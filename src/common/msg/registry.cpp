#include "common/msg/registry.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "common/base/time.hpp"
#include "platform/fs.hpp"

namespace common::registry {

namespace {

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";
constexpr std::string_view kRegister =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kSelectAddress = "SELECT address FROM agents WHERE id = ?1";
constexpr std::string_view kSelectPid = "SELECT pid FROM agents WHERE id = ?1";
constexpr std::string_view kSelectListener = "SELECT address, pid FROM agents WHERE id = ?1";
constexpr std::string_view kSelectAll = "SELECT id, address, pid FROM agents ORDER BY id";
constexpr std::string_view kDelete = "DELETE FROM agents WHERE id = ?1";
constexpr std::string_view kDeleteOwn =
    "DELETE FROM agents WHERE id = ?1 AND address = ?2 AND pid = ?3";

// The connections that Keepers of this thread hold, by folder, with the
// file each was opened on.
struct Kept {
  fs::path folder;
  std::weak_ptr<sqlite::Connection> connection;
  std::uint64_t device = 0;
  std::uint64_t file_id = 0;
};
// The list lives on the heap, made by the first Keeper of the thread and let
// go with the last one, so that nothing with a destructor is left in the
// thread's storage: the Windows build's runtime may free that storage before
// it runs the destructors of what lives there, which then read freed memory
// as the thread ends.
thread_local std::vector<Kept>* kept = nullptr;

// Drops the entries whose connection is gone, and the list once it is empty.
void let_go_of_expired() {
  if (kept == nullptr) return;
  std::erase_if(*kept, [](const Kept& k) { return k.connection.expired(); });
  if (kept->empty()) {
    delete kept;
    kept = nullptr;
  }
}

std::optional<platform::fs::FileOrigin> registry_file(const fs::path& folder) {
  return platform::fs::file_origin(folder / ".registry");
}

// The kept connection of `folder`, while the registry there is still the
// file it was opened on: one that was removed or replaced meanwhile is let
// go, and the caller opens the file that is there now.
std::shared_ptr<sqlite::Connection> kept_for(const fs::path& folder) {
  let_go_of_expired();
  if (kept == nullptr) return nullptr;
  const auto at =
      std::find_if(kept->begin(), kept->end(), [&](const Kept& k) { return k.folder == folder; });
  if (at == kept->end()) return nullptr;
  const auto file = registry_file(folder);
  if (!file || file->device != at->device || file->file_id != at->file_id) {
    at->connection.reset();
    let_go_of_expired();
    return nullptr;
  }
  return at->connection.lock();
}

// Runs `use` on the kept connection of `folder`, else on one opened for it;
// an error when none could be opened.
template <class Use>
auto with_registry(const fs::path& folder, Use use)
    -> decltype(use(std::declval<sqlite::Connection&>())) {
  if (auto connection = kept_for(folder)) return use(*connection);
  auto conn = open_registry(folder);
  if (!conn) return err(std::move(conn).error());
  return use(*conn);
}

// Runs `read` on the kept connection of `folder`, else on one that opens
// the file as it is, only to read it: no switch of its journal mode, no
// table made, which is most of what an open costs a start that only looks a
// row up. A registry that is missing or has no table yet is opened as for a
// write, which makes both, and read then.
template <class Read>
auto read_registry(const fs::path& folder, Read read)
    -> decltype(read(std::declval<sqlite::Connection&>())) {
  if (auto connection = kept_for(folder)) return read(*connection);
  {
    auto conn =
        sqlite::Connection::open_existing(folder / ".registry", sqlite::Keeping::Rebuildable);
    if (conn) {
      auto found = read(*conn);
      if (found || found.error().code != SQLITE_ERROR) return found;
    } else if (conn.error().code != SQLITE_CANTOPEN) {
      return err(std::move(conn).error());
    }
  }
  auto conn = open_registry(folder);
  if (!conn) return err(std::move(conn).error());
  return read(*conn);
}

// Runs `sql` with ?1 bound to the id and reads its first row with `read`;
// nothing when there is no row or anything fails.
template <class Read>
auto read_first_row(std::string_view sql, std::string_view id, const fs::path& folder, Read read)
    -> decltype(read(std::declval<const sqlite::Statement&>())) {
  using Found = decltype(read(std::declval<const sqlite::Statement&>()));
  auto found = read_registry(folder, [&](sqlite::Connection& conn) -> sqlite::Result<Found> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return err(std::move(stmt).error());
    if (auto bound = stmt->bind_text(1, id); !bound) return err(std::move(bound).error());
    auto row = stmt->step();
    if (!row) return err(std::move(row).error());
    if (!*row) return Found{};
    return read(*stmt);
  });
  return found ? std::move(found).value() : Found{};
}

// Column `at` of the row as a pid: an integer in 0..4294967295.
std::optional<std::uint32_t> pid_at(const sqlite::Statement& row, int at) {
  const auto pid = row.stored_int(at);
  if (!pid || *pid < 0 || *pid > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*pid);
}

}  // namespace

sqlite::Result<sqlite::Connection> open_registry(const fs::path& folder) {
  // A row is the listener's own, written again at each start; one lost to
  // a crash names a listener that the crash ended anyway.
  auto conn = sqlite::Connection::open(folder / ".registry", sqlite::Keeping::Rebuildable);
  if (!conn) return conn;
  if (auto s = conn->execute(kCreateTable); !s) return err(std::move(s).error());
  return conn;
}

Keeper::Keeper(const fs::path& folder) {
  // A Keeper made while another keeps the folder shares its connection.
  if ((connection_ = kept_for(folder))) return;
  auto conn = open_registry(folder);
  if (!conn) return;
  const auto file = registry_file(folder);
  if (!file) return;
  connection_ = std::make_shared<sqlite::Connection>(std::move(conn).value());
  if (kept == nullptr) kept = new std::vector<Kept>;
  kept->push_back({folder, connection_, file->device, file->file_id});
}

Keeper::~Keeper() {
  connection_.reset();
  let_go_of_expired();
}

void fold_log_early(const fs::path& folder) {
  (void)with_registry(folder, [](sqlite::Connection& conn) { return conn.fold_log_early(); });
}

sqlite::Status register_address(std::string_view id, std::string_view address, std::uint32_t pid,
                                const fs::path& folder) {
  const std::string started = time::format_timestamp();
  return with_registry(folder, [&](sqlite::Connection& conn) -> sqlite::Status {
    auto stmt = conn.prepare(kRegister);
    if (!stmt) return err(std::move(stmt).error());
    for (auto s : {stmt->bind_text(1, id), stmt->bind_text(2, address), stmt->bind_int(3, pid),
                   stmt->bind_text(4, started)}) {
      if (!s) return s;
    }
    return stmt->run();
  });
}

std::optional<std::string> lookup_address(std::string_view id, const fs::path& folder) {
  return read_first_row(kSelectAddress, id, folder,
                        [](const sqlite::Statement& row) { return row.stored_text(0); });
}

std::optional<std::uint32_t> lookup_pid(std::string_view id, const fs::path& folder) {
  return read_first_row(kSelectPid, id, folder,
                        [](const sqlite::Statement& row) { return pid_at(row, 0); });
}

std::optional<Listener> lookup_listener(std::string_view id, const fs::path& folder) {
  return read_first_row(kSelectListener, id, folder,
                        [](const sqlite::Statement& row) -> std::optional<Listener> {
                          auto address = row.stored_text(0);
                          if (!address) return std::nullopt;
                          return Listener{std::move(*address), pid_at(row, 1)};
                        });
}

sqlite::Status unregister(std::string_view id, const fs::path& folder) {
  return with_registry(folder, [&](sqlite::Connection& conn) -> sqlite::Status {
    auto stmt = conn.prepare(kDelete);
    if (!stmt) return err(std::move(stmt).error());
    if (auto s = stmt->bind_text(1, id); !s) return s;
    return stmt->run();
  });
}

sqlite::Result<bool> unregister_own(std::string_view id, std::string_view address,
                                    std::uint32_t pid, const fs::path& folder) {
  return with_registry(folder, [&](sqlite::Connection& conn) -> sqlite::Result<bool> {
    auto stmt = conn.prepare(kDeleteOwn);
    if (!stmt) return err(std::move(stmt).error());
    for (auto s : {stmt->bind_text(1, id), stmt->bind_text(2, address), stmt->bind_int(3, pid)}) {
      if (!s) return err(std::move(s).error());
    }
    if (auto s = stmt->run(); !s) return err(std::move(s).error());
    return conn.changes() > 0;
  });
}

sqlite::Result<std::vector<Row>> list_rows(const fs::path& folder) {
  return read_registry(folder, [&](sqlite::Connection& conn) -> sqlite::Result<std::vector<Row>> {
    auto stmt = conn.prepare(kSelectAll);
    if (!stmt) return err(std::move(stmt).error());
    std::vector<Row> rows;
    for (;;) {
      auto row = stmt->step();
      if (!row) return err(std::move(row).error());
      if (!*row) break;
      if (stmt->column_type(0) != sqlite::ColumnType::Text ||
          stmt->column_type(1) != sqlite::ColumnType::Text ||
          stmt->column_type(2) != sqlite::ColumnType::Integer) {
        continue;
      }
      const std::int64_t pid = stmt->column_int(2);
      if (pid < 0 || pid > std::numeric_limits<std::uint32_t>::max()) continue;
      rows.push_back({stmt->column_text(0), stmt->column_text(1), static_cast<std::uint32_t>(pid)});
    }
    return rows;
  });
}

}  // namespace common::registry
