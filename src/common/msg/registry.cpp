#include "common/msg/registry.hpp"

#include <limits>
#include <utility>

#include "common/base/time.hpp"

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

// Runs `sql` with ?1 bound to the id and reads its first row with `read`;
// nothing when there is no row or anything fails.
template <class Read>
auto read_first_row(std::string_view sql, std::string_view id, const fs::path& folder, Read read)
    -> decltype(read(std::declval<const sqlite::Statement&>())) {
  auto conn = open_registry(folder);
  if (!conn) return std::nullopt;
  auto stmt = conn->prepare(sql);
  if (!stmt || !stmt->bind_text(1, id)) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return read(*stmt);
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

sqlite::Status register_address(std::string_view id, std::string_view address, std::uint32_t pid,
                                const fs::path& folder) {
  auto conn = open_registry(folder);
  if (!conn) return err(std::move(conn).error());
  const std::string started = time::format_timestamp();
  auto stmt = conn->prepare(kRegister);
  if (!stmt) return err(std::move(stmt).error());
  for (auto s : {stmt->bind_text(1, id), stmt->bind_text(2, address), stmt->bind_int(3, pid),
                 stmt->bind_text(4, started)}) {
    if (!s) return s;
  }
  return stmt->run();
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
  auto conn = open_registry(folder);
  if (!conn) return err(std::move(conn).error());
  auto stmt = conn->prepare(kDelete);
  if (!stmt) return err(std::move(stmt).error());
  if (auto s = stmt->bind_text(1, id); !s) return s;
  return stmt->run();
}

sqlite::Result<bool> unregister_own(std::string_view id, std::string_view address,
                                    std::uint32_t pid, const fs::path& folder) {
  auto conn = open_registry(folder);
  if (!conn) return err(std::move(conn).error());
  auto stmt = conn->prepare(kDeleteOwn);
  if (!stmt) return err(std::move(stmt).error());
  for (auto s : {stmt->bind_text(1, id), stmt->bind_text(2, address), stmt->bind_int(3, pid)}) {
    if (!s) return err(std::move(s).error());
  }
  if (auto s = stmt->run(); !s) return err(std::move(s).error());
  return conn->changes() > 0;
}

sqlite::Result<std::vector<Row>> list_rows(const fs::path& folder) {
  auto conn = open_registry(folder);
  if (!conn) return err(std::move(conn).error());
  auto stmt = conn->prepare(kSelectAll);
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
}

}  // namespace common::registry
