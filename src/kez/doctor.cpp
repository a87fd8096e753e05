/*
 * Examines the perches, the tracked store and the listener registry, and prints one line per
 * finding. Each check returns rows of name, detail and status; `run_checks` joins them in a fixed
 * order, `format_report` turns them into text, and `run_doctor` derives the exit status from them.
 * The checks share no state but the disk and the process table. With `fix` set, three of them also
 * repair: they remove flat duplicates, prune orphan worktrees and drop registry rows. A repaired
 * finding still keeps its warning row, so the report shows what was found.
 */
#include "kez/doctor.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>

#include "common/base/id_validate.hpp"
#include "common/base/output.hpp"
#include "common/base/utf8.hpp"
#include "common/home/kezery.hpp"
#include "common/home/perches.hpp"
#include "common/msg/registry.hpp"
#include "common/msg/spool.hpp"
#include "common/records/types.hpp"
#include "common/tracked/tracked.hpp"
#include "common/tracked/tracked_summary.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"

namespace kez::doctor {

namespace {

namespace fs = std::filesystem;
namespace kz = common::kezery;
namespace ts = common::tracked_status;
using common::perches::utf8_name;
using common::tracked::path_exists;
using common::types::PerchState;

// Judges by the parent folder's name without looking at the disk: `top/nested/child` is nested,
// `kezery/top` is not.
bool is_nested_folder(const fs::path& folder) {
  return folder.parent_path().filename() == "nested";
}

// True unless the perch's spool is known to hold nothing undelivered: one
// that cannot be read may hold messages too.
bool holds_undelivered(std::string_view name) {
  // The result has two layers. A missing outer value means the count failed and gives true; a
  // missing inner value or a count of 0 gives false. The caller may delete the folder on false, so
  // doubt has to end in true.
  auto pending = common::spool::pending_count_if_present(name, kz::kezery_dir());
  return !pending || (*pending && **pending > 0);
}

std::string state_text(const ts::WorktreeState& state) {
  using Kind = ts::WorktreeState::Kind;
  switch (state.kind) {
    case Kind::Clean: return "clean";
    case Kind::Dirty: return "dirty (" + std::to_string(state.modified) + " modified)";
    case Kind::LocalOnly: return std::to_string(state.commits) + " local";
    case Kind::QueryFailed: return "unknown (" + state.failure + ")";
  }
  return "unknown";
}

DiagResult tracked_row(std::string detail, DiagStatus status) {
  return {"tracked", std::move(detail), status};
}

// Whether the registry row's listener is gone: its process ended, or its id
// now names a process that is not this tool.
bool listener_gone(const common::registry::Row& row) {
  // A process id can be reused after its process ends, so a living process alone does not prove
  // that the listener is still there.
  return !platform::is_process_alive(row.pid) || !platform::runs_this_program(row.pid);
}

}  // namespace

std::string_view status_name(DiagStatus status) {
  switch (status) {
    case DiagStatus::Pass: return "Pass";
    case DiagStatus::Warn: return "Warn";
    case DiagStatus::Fail: return "Fail";
  }
  // A value outside the enumerators reads as the worst status rather than as a pass.
  return "Fail";
}

// Gives no row at all when nothing is offline, unlike the checks for orphans, duplicates and
// registry rows, which then add a passing row.
std::vector<DiagResult> check_offline_perches() {
  std::vector<DiagResult> rows;
  for (const auto& entry : common::perches::enumerate_perches()) {
    // Workers are left to check_orphan_workers. Either the path or the name can mark one, so both
    // are asked.
    if (kz::is_worker_perch_path(entry.path) || kz::is_worker_perch(entry.name)) continue;
    if (common::perches::is_perch_online_at(entry.path)) continue;
    std::string_view kind;
    switch (entry.info.state) {
      case PerchState::Listener:
      case PerchState::Live: kind = "self"; break;
      case PerchState::Psyche: kind = "psyche"; break;
      // This goes on with the loop, not just out of the switch: perches in other states get no
      // row, and `kind` is always set below.
      default: continue;
    }
    rows.push_back({"perch:" + entry.name,
                    "OFFLINE " + std::string(kind) + " perch (persists per D-05)",
                    DiagStatus::Warn});
  }
  return rows;
}

std::vector<DiagResult> check_orphan_psyches() {
  std::vector<DiagResult> rows;
  for (const auto& entry : common::perches::enumerate_perches()) {
    if (!kz::is_psyche_perch_path(entry.path)) continue;
    const fs::path nested = entry.path.parent_path();
    if (!nested.has_parent_path()) continue;
    const fs::path self = nested.parent_path();
    // For `kezery/a/nested/b` the parent is `a`. It counts as present only if its record file
    // exists, so a leftover folder without one still makes `b` an orphan.
    if (path_exists(kz::info_file_at(self))) continue;
    const std::string self_name = platform::file_name_utf8(self);
    rows.push_back({"perch:" + entry.name,
                    "orphan psyche " + entry.name + " under missing parent " +
                        (common::utf8::is_valid(self_name) ? self_name : "?"),
                    DiagStatus::Warn});
  }
  if (rows.empty()) {
    rows.push_back(
        {"orphan psyches", "all psyche perches have a present parent Self", DiagStatus::Pass});
  }
  return rows;
}

DiagResult check_orphan_workers() {
  std::uint64_t count = 0;
  const fs::path kezery = kz::kezery_dir();
  for (const auto& top : common::perches::subfolders(kezery)) {
    for (const auto& child : common::perches::subfolders(top / "nested")) {
      // Nested workers are recognised by path and flat ones by name, and each folder counts once:
      // three offline workers below one top folder and one offline flat worker give 4.
      if (kz::is_worker_perch_path(child) && !common::perches::is_perch_online_at(child)) ++count;
    }
    auto name = utf8_name(top);
    if (name && kz::is_worker_perch(*name) && !common::perches::is_perch_online(*name)) ++count;
  }
  if (count == 0) return {"orphan workers", "no orphan worker perches detected", DiagStatus::Pass};
  return {"orphan workers",
          std::to_string(count) +
              " orphan worker perches detected (cleaned at next $LIVE start or signoff)",
          DiagStatus::Warn};
}

// An offline flat copy that holds messages, or whose spool cannot be read, stays whatever `fix`
// says. Otherwise a run without `fix` only reports whether the copy is online, and a run with it
// removes an offline copy. An online copy is never removed; with `fix` its row gets no addition.
std::vector<DiagResult> check_flat_nested_duplicates(bool fix) {
  // By name, the folders holding `info.json`, flat ones and nested ones.
  std::map<std::string, std::vector<fs::path>> candidates;
  for (const auto& top : common::perches::subfolders(kz::kezery_dir())) {
    auto name = utf8_name(top);
    if (name && path_exists(kz::info_file_at(top))) candidates[*name].push_back(top);
    for (const auto& child : common::perches::subfolders(top / "nested")) {
      auto child_name = utf8_name(child);
      if (child_name && path_exists(kz::info_file_at(child))) {
        candidates[*child_name].push_back(child);
      }
    }
  }

  // Judging waits until the map is complete, because the two halves of one name can lie under
  // different top folders. The map is ordered, so the rows come out sorted by name.
  std::vector<DiagResult> rows;
  for (const auto& [name, folders] : candidates) {
    auto flat = std::find_if(folders.begin(), folders.end(),
                             [](const fs::path& f) { return !is_nested_folder(f); });
    const bool has_nested = std::any_of(folders.begin(), folders.end(), is_nested_folder);
    // Several nested folders of one name without a flat one are no finding here, nor is a flat one
    // alone.
    if (flat == folders.end() || !has_nested) continue;
    // A Psyche keeps both halves of its perch; the flat one holds its spool.
    if (std::any_of(folders.begin(), folders.end(),
                    [](const fs::path& f) { return kz::is_psyche_perch_path(f); })) {
      continue;
    }

    std::string detail = "stale-leftover: flat duplicate of nested perch (hint: rm -rf)";
    const bool online = common::perches::is_perch_online_at(*flat);
    if (!online && holds_undelivered(name)) {
      detail += " (holds undelivered messages \u2014 left in place)";
    } else if (!fix) {
      detail += online ? " (pid alive \u2014 manual cleanup pending death)"
                       : " (pid dead \u2014 pass --fix to auto-clean)";
    } else if (!online) {
      std::error_code ec;
      platform::fs::remove_tree(*flat, ec);
      // A failed removal shows only by the absence of this suffix; the row is a warning either
      // way.
      if (!ec) detail += " (auto-cleaned)";
    }
    rows.push_back({"perch:" + name, std::move(detail), DiagStatus::Warn});
  }
  if (rows.empty()) {
    rows.push_back({"duplicate perches", "no flat+nested duplicates detected", DiagStatus::Pass});
  }
  return rows;
}

std::vector<DiagResult> tracked_rows(const ts::TrackedStatus& status, bool fix,
                                     std::chrono::milliseconds limit) {
  // This is the only failing row that the checks make, so it alone turns the exit status of
  // run_doctor to 1.
  if (status.git_missing) {
    return {
        tracked_row("git missing -- tracked-dir not versioned (commune/signoff still functional)",
                    DiagStatus::Fail)};
  }
  if (!status.seed_initialized) {
    return {tracked_row("not yet initialized (will auto-init on first commune/signoff)",
                        DiagStatus::Pass)};
  }
  const fs::path seed = kz::seed_path();
  std::vector<DiagResult> rows;
  for (const auto& worktree : status.worktrees) {
    if (worktree.scope == common::tracked::Scope::Bare) {
      rows.push_back(
          tracked_row("seed initialized at " + platform::path_utf8(seed), DiagStatus::Pass));
      continue;
    }
    const bool agent = worktree.scope == common::tracked::Scope::Agent;
    const auto kind = worktree.state.kind;
    // Uncommitted changes and unanswered queries warn, while local commits are merely shown: three
    // modified files give `dirty (3 modified)` and a warning, three local commits give `3 local`
    // and a pass.
    const bool doubtful =
        kind == ts::WorktreeState::Kind::Dirty || kind == ts::WorktreeState::Kind::QueryFailed;
    rows.push_back(
        {std::string(agent ? "tracked:agent:" : "tracked:project:") + worktree.name,
         worktree.name + " \u2192 " + worktree.branch + " \u2192 " + state_text(worktree.state),
         doubtful ? DiagStatus::Warn : DiagStatus::Pass});
    // The name is used below to look up the agent's info file, so one that fails validation gets
    // its main row and nothing more.
    if (!agent || !common::id_validate::validate_id(worktree.name)) continue;
    if (auto activity =
            common::tracked_summary::read_tracked_agent_info_or_fallback(worktree.name)) {
      // The two leading blanks are a signal to format_report, which moves them in front of the
      // status to indent the line.
      rows.push_back(tracked_row("  last_started=" + activity->last_started +
                                     ", last_machine=" + activity->last_machine_name +
                                     ", last_project=" + activity->last_project_name.value_or("-"),
                                 DiagStatus::Pass));
      rows.push_back(
          tracked_row("  path=" + platform::path_utf8(kz::tracked_agent_info_path(worktree.name)),
                      DiagStatus::Pass));
    }
  }
  for (const auto& orphan : status.orphans) {
    rows.push_back(tracked_row(
        "orphan worktree at seed/worktrees/" + orphan + " (run --fix to prune)", DiagStatus::Warn));
  }
  // A query that did not answer is no sign of health: its part of the
  // report is missing.
  for (const auto& failure : status.failures) {
    rows.push_back(
        tracked_row("query failed: " + failure + " (this part of the store was not checked)",
                    DiagStatus::Warn));
  }
  // Runs after the orphan rows are written, so they stay in the report even when the prune
  // succeeds. The number reported is that of the orphans found before, not a count taken from
  // git's answer.
  if (fix && !status.orphans.empty()) {
    auto pruned = common::tracked::run_seed_git(seed, {"worktree", "prune", "--expire=now"},
                                                std::nullopt, limit);
    if (pruned) {
      rows.push_back(
          tracked_row("pruned " + std::to_string(status.orphans.size()) + " orphan worktree(s)",
                      DiagStatus::Pass));
    } else {
      rows.push_back(tracked_row("prune failed: " + pruned.error().message(), DiagStatus::Warn));
    }
  }
  return rows;
}

namespace {

// Folders of the store that are no worktree of its seed: what is written
// there (a slice of a project met while git was missing) no commit reaches.
std::vector<DiagResult> unversioned_rows() {
  std::vector<DiagResult> rows;
  // Without a seed no folder could be its worktree and each one would draw a warning, although
  // tracked_rows treats that state as normal.
  if (!path_exists(kz::seed_path() / "HEAD")) return rows;
  for (const char* kind : {"agents", "projects"}) {
    for (const auto& folder : common::perches::subfolders(kz::psyche_dir() / kind)) {
      if (common::tracked::worktree_admin_dir(folder)) continue;
      rows.push_back(
          {"tracked:" + std::string(kind) + "/" +
               common::utf8::lossy(platform::file_name_utf8(folder)),
           "plain folder, no worktree of the store: what is written there is not committed",
           DiagStatus::Warn});
    }
  }
  return rows;
}

}  // namespace

// The plain folders are looked for on disk apart from the status query, so they are reported even
// when tracked_rows stops early because git is missing.
std::vector<DiagResult> check_tracked_layout(bool fix, std::chrono::milliseconds limit) {
  auto rows = tracked_rows(ts::doctor_status(limit), fix, limit);
  auto unversioned = unversioned_rows();
  rows.insert(rows.end(), unversioned.begin(), unversioned.end());
  return rows;
}

std::vector<DiagResult> check_registry(bool fix) {
  const fs::path kezery = kz::kezery_dir();
  std::vector<DiagResult> rows;
  // A home without a registry has no rows to judge; none is made here.
  if (path_exists(kezery / ".registry")) {
    auto listed = common::registry::list_rows(kezery);
    if (!listed) {
      // Returns at once, since falling through with no rows would add the passing row for a
      // registry that was never read.
      return {
          {"registry", "cannot read the registry: " + listed.error().message, DiagStatus::Warn}};
    }
    for (const auto& row : *listed) {
      if (!listener_gone(row)) continue;
      std::string detail = "row of a listener that is gone (pid " + std::to_string(row.pid) + ")";
      if (!fix) {
        detail += " (pass --fix to remove)";
      } else if (auto removed =
                     common::registry::unregister_own(row.id, row.address, row.pid, kezery);
                 removed) {
        // A listener that registered meanwhile keeps its new row.
        if (*removed) detail += " (removed)";
      } else {
        // `removed` is still in scope in this branch and holds the error of the failed call.
        detail += " (removal failed: " + removed.error().message + ")";
      }
      rows.push_back(
          {"registry:" + common::utf8::lossy(row.id), std::move(detail), DiagStatus::Warn});
    }
  }
  if (rows.empty()) {
    rows.push_back({"registry", "no rows of listeners that are gone", DiagStatus::Pass});
  }
  return rows;
}

// Only the last three checks are given `fix`. The perch checks before them have already run, so
// their rows describe the state before any repair.
std::vector<DiagResult> run_checks(bool fix) {
  std::vector<DiagResult> rows = check_offline_perches();
  auto append = [&rows](std::vector<DiagResult> more) {
    rows.insert(rows.end(), std::make_move_iterator(more.begin()),
                std::make_move_iterator(more.end()));
  };
  append(check_orphan_psyches());
  rows.push_back(check_orphan_workers());
  append(check_flat_nested_duplicates(fix));
  append(check_tracked_layout(fix));
  append(check_registry(fix));
  return rows;
}

std::string format_report(const std::vector<DiagResult>& rows) {
  std::string report;
  for (const auto& row : rows) {
    std::string_view detail = row.detail;
    // A detail of `  path=/x` in a passing row named `tracked` becomes `  [Pass] tracked:
    // path=/x`. Without this step the blanks would end up after the colon.
    const bool sub_row = detail.starts_with("  ");
    if (sub_row) {
      detail.remove_prefix(2);
      report += "  ";
    }
    report += "[" + std::string(status_name(row.status)) + "] " + row.name + ": ";
    report += detail;
    report += '\n';
  }
  return report;
}

int run_doctor(const cli::cmd::Doctor& command) {
  const auto rows = run_checks(command.fix);
  // Must come before the write: where a closed pipe raises a signal, a reader that stops early
  // would otherwise end the process before it returns its status. The write's own result is
  // dropped for the same reason.
  platform::signals::ignore_broken_pipe();
  (void)common::output::write_stdout(format_report(rows));
  // Warnings leave the status at 0; only a failing row changes it.
  const bool failed = std::any_of(rows.begin(), rows.end(),
                                  [](const DiagResult& r) { return r.status == DiagStatus::Fail; });
  return failed ? 1 : 0;
}

}  // namespace kez::doctor
