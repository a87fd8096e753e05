#pragma once
// The spool of a perch: the SQLite database `<folder>/<id>/spool.db` that
// keeps messages no listener took directly until a consumer takes them.
//
// Rows are never deleted on delivery: taking a row sets `delivered` to 1.
// Deferred rows are meant for the hook path and are passed by the
// non-deferred operations. Every operation opens its own connection and closes
// it before returning.
//
// Taking rows is exactly-once across processes: each drain reads and marks
// its rows inside one immediate transaction, so two overlapping drains never
// hand out the same row, and a drain whose marking fails hands out and marks
// nothing.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/base/result.hpp"
#include "common/msg/sqlite.hpp"

namespace common::spool {

namespace fs = std::filesystem;

struct SpoolError {
  enum class Kind {
    Database,    // SQLite failed; see `database`
    FileSystem,  // the perch folder could not be made; see `file_system`
    InvalidId,   // the perch id does not name one folder
  };
  Kind kind = Kind::Database;
  sqlite::Error database;
  std::error_code file_system;
  std::string message;  // readable text for any kind
};

// The cause of a failure for people. A full disk reads in the system's words
// ("No space left on device"), as the tool's other writers report it, and so
// does any failure SQLite met in a system call; otherwise the message.
std::string describe(const SpoolError& error);

template <class T>
using Result = common::Result<T, SpoolError>;
using Status = common::Status<SpoolError>;

// One row as stored.
struct SpoolRow {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;  // Unix seconds
  bool operator==(const SpoolRow&) const = default;
};

// Opens the spool of perch `perch_id` below `folder`, making the perch folder
// (owner-only) when missing, and brings the `messages` table up to date.
// Idempotent: reopening keeps every row.
Result<sqlite::Connection> open_spool(std::string_view perch_id, const fs::path& folder);

// Adds one pending row, not deferred (or deferred), with the current time and
// no time to live; afterwards touches the perch's `.has-messages` marker and
// makes its hook marker (see drain_marked_prefix).
Status spool_message(std::string_view perch_id, std::string_view from_id, std::string_view body,
                     const fs::path& folder);
Status spool_message_deferred(std::string_view perch_id, std::string_view from_id,
                              std::string_view body, const fs::path& folder);

// Pending, unexpired rows, deferred ones included (or left out).
Result<std::int64_t> pending_count(std::string_view perch_id, const fs::path& folder);
Result<std::int64_t> pending_count_non_deferred(std::string_view perch_id,
                                                const fs::path& folder);

// pending_count of a perch that has a spool; nothing when
// `<folder>/<id>/spool.db` does not exist. Creates no file or folder and
// leaves the database as it finds it.
Result<std::optional<std::int64_t>> pending_count_if_present(std::string_view perch_id,
                                                             const fs::path& folder);

// The id of the newest row, pending or not (0 when there is none), of a
// perch that has a spool; nothing when `<folder>/<id>/spool.db` does not
// exist. Ids only grow, so every row stored later has a larger one. Creates
// nothing.
Result<std::optional<std::int64_t>> newest_row_id_if_present(std::string_view perch_id,
                                                             const fs::path& folder);

// Take every pending row (deferred ones included, or only non-deferred ones),
// oldest first, as drained texts: "__REPLY_TO__:<from>\n<body>" when the row
// has a sender, the body alone otherwise.
Result<std::vector<std::string>> drain_all(std::string_view perch_id, const fs::path& folder);
Result<std::vector<std::string>> drain_non_deferred(std::string_view perch_id,
                                                    const fs::path& folder);
// As drain_non_deferred, handing out the rows themselves.
Result<std::vector<SpoolRow>> drain_non_deferred_with_metadata(std::string_view perch_id,
                                                               const fs::path& folder);
// Takes the oldest pending row, deferred or not; nothing when none is pending.
Result<std::optional<std::string>> drain_one(std::string_view perch_id, const fs::path& folder);
// Takes the oldest pending row that reads with the stored types (one that does
// not is passed by and stays pending), deferred or not, as the row itself;
// no row behind it is read. Nothing when none is pending.
Result<std::optional<SpoolRow>> drain_first(std::string_view perch_id, const fs::path& folder);

// Every pending row, deferred ones included, oldest first; marks nothing.
Result<std::vector<SpoolRow>> peek_all(std::string_view perch_id, const fs::path& folder);

// Takes the leading pending rows (deferred ones included, oldest first) that
// `choose` accepts: it is shown every pending row and returns how many of the
// first ones to take. Showing and marking happen under one write lock, so a
// consumer that can show only part of the queue leaves the rest pending and
// shares no row with a concurrent drain.
using PrefixChooser = std::function<std::size_t(const std::vector<SpoolRow>& pending)>;
Result<std::vector<SpoolRow>> drain_all_prefix(std::string_view perch_id, const fs::path& folder,
                                               const PrefixChooser& choose);

// The drain of the hooks, which run before every prompt and tool call and
// nearly always find nothing: drain_all_prefix, but only when the perch's hook
// marker says that something may be pending. Every insert makes the marker
// after its row is committed; this drain takes the marker away before it
// reads, so every row whose marker it took is committed by then and read
// here, and a row committed later leaves a new marker for the next drain.
// Without the marker (or the claim of a drain that died) no spool is opened;
// a spool file that does not exist is not created. When the drain fails, or
// leaves readable rows pending (what `choose` did not take), it makes the
// marker again. A row stored without a marker (its writer died between the
// commit and the marker, or it is not this tool's) is taken with the next
// insert's marker, or by any other drain. Rows marked with mark_hook_shown
// are not shown to `choose`, nor are rows past the first `max_rows`.
Result<std::vector<SpoolRow>> drain_marked_prefix(std::string_view perch_id, const fs::path& folder,
                                                  const PrefixChooser& choose,
                                                  std::size_t max_rows = SIZE_MAX);

// Notes that a hook has shown this pending row cut: later hook drains pass it
// by, while it stays pending for every other consumer.
Status mark_hook_shown(std::string_view perch_id, std::int64_t id, const fs::path& folder);

// The same for any choice of rows: `pick` is shown every pending row and
// gives the indexes of those to take, which are marked and returned (in the
// order given) under the same write lock.
using RowPicker = std::function<std::vector<std::size_t>(const std::vector<SpoolRow>& pending)>;
Result<std::vector<SpoolRow>> drain_picked(std::string_view perch_id, const fs::path& folder,
                                           const RowPicker& pick);

// Marks the given rows delivered, all or none. An empty list opens nothing.
// Ids without a row, or of rows already delivered, are no error.
Status mark_delivered(std::string_view perch_id, const std::vector<std::int64_t>& ids,
                      const fs::path& folder);

// Gives rows that were taken but could not be handed on (their output failed)
// back to the queue: all of them pending again, or none; then makes the hook
// marker, so that the next hook looks. An empty list opens nothing.
Status mark_undelivered(std::string_view perch_id, const std::vector<std::int64_t>& ids,
                        const fs::path& folder);

// Deletes rows whose time to live has run out, delivered or not.
Status purge_expired(sqlite::Connection& connection);

// Writes the empty marker `<folder>/<id>/.has-messages`; every failure,
// including a refused id, is ignored.
void touch_has_messages(std::string_view perch_id, const fs::path& folder);

}  // namespace common::spool
