#pragma once
// `kez doctor [--fix]`: the health of the home's perches, of the tracked
// store and of the agent registry, as rows of a report.
//
// Each check reads the home at the moment it is called, takes no lock, keeps
// no state and prints nothing; a failure shows only as a missing or
// different row. Under `fix` three of them repair what they report: the
// duplicate check removes an offline flat folder that a nested perch of the
// same name shadows, the tracked-store check has git forget the worktrees
// whose folders are gone, and the registry check removes the rows of
// listeners that are gone.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "common/tracked/tracked.hpp"
#include "common/tracked/tracked_status.hpp"

namespace kez::doctor {

// A row's status, in this order.
enum class DiagStatus { Pass, Warn, Fail };
// "Pass", "Warn", "Fail".
std::string_view status_name(DiagStatus status);

// One row of the report. A detail that begins with two blanks is a sub-row
// of the row before it.
struct DiagResult {
  std::string name;
  std::string detail;
  DiagStatus status = DiagStatus::Pass;

  bool operator==(const DiagResult&) const = default;
};

// A Warn row "perch:<name>" "OFFLINE <self|psyche> perch (persists per D-05)"
// for each listed perch that is offline, in state listener or live ("self")
// or psyche; workers and perches of other states give none. Empty when
// nothing is offline.
std::vector<DiagResult> check_offline_perches();

// A Warn row for each nested Psyche perch whose Self folder holds no
// `info.json`; else the one Pass row "orphan psyches".
std::vector<DiagResult> check_orphan_psyches();

// One row counting the worker perches, nested or flat, that are offline.
DiagResult check_orphan_workers();

// A Warn row for each name that has a flat folder and a nested folder, both
// holding `info.json`, the flat one a stale leftover; else the one Pass row
// "duplicate perches". Under `fix` the flat folder is removed when it is
// offline and holds no undelivered message. A Psyche's flat folder is no
// leftover: it is the half of the Psyche's perch that keeps its spool and
// wrapper state, and is never reported or removed.
std::vector<DiagResult> check_flat_nested_duplicates(bool fix);

// The tracked store's rows from its status report: git missing (Fail), no
// seed yet, the seed, each worktree with its branch and state (and the
// agent's last activity under an agent worktree), each worktree whose folder
// is gone, and each git query that failed or timed out. Under `fix`, with
// such worktrees, git forgets them (that git run bounded by `limit`). Never
// empty.
std::vector<DiagResult> tracked_rows(
    const common::tracked_status::TrackedStatus& status, bool fix,
    std::chrono::milliseconds limit = common::tracked::kQuickLimit);
// tracked_rows of the store as it is now, every git run bounded by `limit`.
std::vector<DiagResult> check_tracked_layout(
    bool fix, std::chrono::milliseconds limit = common::tracked::kQuickLimit);

// A Warn row "registry:<id>" for each registry row whose listener is gone
// (its process ended, or no longer this tool); else the one Pass row
// "registry". Under `fix` those rows are removed, each only while it still
// names the same listener.
std::vector<DiagResult> check_registry(bool fix);

// Every check in the report's order: offline perches, orphan Psyches,
// orphan workers, duplicates, the tracked store, the registry.
std::vector<DiagResult> run_checks(bool fix);

// The report: one line per row, "[<status>] <name>: <detail>"; a sub-row's
// line begins with its two blanks and gives its detail without them.
std::string format_report(const std::vector<DiagResult>& rows);

// The command: the report on standard output; status 1 when any row is
// Fail, else 0.
int run_doctor(const cli::cmd::Doctor& command);

}  // namespace kez::doctor
