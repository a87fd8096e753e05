#pragma once
// The agent registry: the SQLite database `.registry` in the kezery folder,
// one row per listening perch (id, loopback address, pid, start time), shared
// by every process of the tool.
//
// Every operation runs one statement (each commits by itself) on a connection
// of its own, opened and closed around it, unless a `Keeper` of the same
// folder lives on the calling thread. The lookups never fail: any trouble
// reads as "not registered".

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.hpp"
#include "common/msg/sqlite.hpp"

namespace common::registry {

namespace fs = std::filesystem;

// Opens `<folder>/.registry` (created when missing) with the `agents` table in
// place.
sqlite::Result<sqlite::Connection> open_registry(const fs::path& folder);

// While a Keeper lives, the registry operations of the thread that made it on
// its folder share the one connection it opened. A command that looks up,
// registers, delivers and unregisters then opens the database once; and a
// listener that keeps one open for its life spares every other process that
// opens the database meanwhile the rebuild of its shared index, which only
// the first connection to a file with none open makes. A Keeper that could
// not open the database keeps nothing, and every operation opens its own; a
// kept connection whose file was removed or replaced is let go. A Keeper made
// while another keeps the same folder shares its connection.
class Keeper {
 public:
  explicit Keeper(const fs::path& folder);
  Keeper(Keeper&&) noexcept = default;
  Keeper& operator=(Keeper&&) noexcept = default;
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;
  ~Keeper();

 private:
  std::shared_ptr<sqlite::Connection> connection_;
};

// Folds the registry's log back into its file when it has grown past a few
// pages: a listening poll does it at its start, before it registers, so that
// the syncs this costs fall on it and not on a sender or a turn that waits.
void fold_log_early(const fs::path& folder);

// Records (or replaces whole) the row of `id`: its listener's socket address
// in text form ("127.0.0.1:<port>"), the registering process's id and the
// current local time stamp.
sqlite::Status register_address(std::string_view id, std::string_view address, std::uint32_t pid,
                                const fs::path& folder);

// The stored address text of `id`; nothing when there is no row or anything
// fails.
std::optional<std::string> lookup_address(std::string_view id, const fs::path& folder);

// The stored pid of `id`; nothing when there is no row, the value is not an
// integer in 0..4294967295, or anything fails.
std::optional<std::uint32_t> lookup_pid(std::string_view id, const fs::path& folder);

// The address and the pid of `id` as one row holds them, in one read of the
// registry: nothing as lookup_address gives nothing; the pid nothing as
// lookup_pid gives nothing.
struct Listener {
  std::string address;
  std::optional<std::uint32_t> pid;
};
std::optional<Listener> lookup_listener(std::string_view id, const fs::path& folder);

// Removes the row of `id`; no row is no error.
sqlite::Status unregister(std::string_view id, const fs::path& folder);

// Removes the row of `id` only while it still holds this address and pid, so
// that a listener (or a sender clearing a stale row) never removes the row of
// a newer listener of the same id. True when that row was removed.
sqlite::Result<bool> unregister_own(std::string_view id, std::string_view address,
                                    std::uint32_t pid, const fs::path& folder);

// One row as stored.
struct Row {
  std::string id;
  std::string address;
  std::uint32_t pid = 0;

  bool operator==(const Row&) const = default;
};

// Every row whose values read as the registry writes them (text id and
// address, a pid in 0..4294967295), in id order; other rows are left out.
sqlite::Result<std::vector<Row>> list_rows(const fs::path& folder);

}  // namespace common::registry
