/*
 * Moves flat per-agent files of the tracked root into per-agent git worktrees and commits them.
 * migrate_legacy drives the run: agent ids are taken from file names, then migrate_agent picks the
 * files that may move, asks for the worktree, moves them and commits only those that really moved.
 * Plain project folders follow through the same is_candidate and move_legacy steps. Nothing
 * records progress except the files themselves, so a flat file left in place is found again by the
 * next run. Trouble with one agent or project is a warning and the run goes on.
 */
#include "common/tracked/tracked_migrate.hpp"

#include <array>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "common/base/json.hpp"
#include "common/base/output.hpp"
#include "common/base/text_file.hpp"
#include "common/base/time.hpp"
#include "common/base/utf8.hpp"
#include "common/home/atomic_write.hpp"
#include "common/home/kezery.hpp"
#include "common/records/git.hpp"
#include "common/records/types.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"

namespace common::tracked_migrate {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
namespace kz = common::kezery;

// Set while a migration runs on this thread. Being per thread, it stops only re-entry from calls
// made during the run, not a migration started on another thread.
thread_local bool t_migrating = false;

// Clears the flag on every way out of migrate_legacy, exceptions included. The destructor sets
// false instead of restoring an earlier value, so a guard may be built only when the flag is not
// already set.
class MigrationGuard {
 public:
  MigrationGuard() { t_migrating = true; }
  ~MigrationGuard() { t_migrating = false; }
  MigrationGuard(const MigrationGuard&) = delete;
  MigrationGuard& operator=(const MigrationGuard&) = delete;
};

// The suffix is appended to an agent id to get the flat name, and the target is the fixed name
// inside that agent's worktree. For the id `alpha`, `alpha-memformat.xml` becomes `memformat.xml`.
struct LegacyFile {
  std::string_view suffix;
  std::string_view target;
};

// In the order they are handled for one agent.
constexpr std::array<LegacyFile, 3> kLegacyFiles = {{
    {".log", "daemon.log"},
    {".md", "live_context.md"},
    {"-memformat.xml", "memformat.xml"},
}};

// Suffixes in the order they are tried on a file name.
constexpr std::array<std::string_view, 3> kSuffixOrder = {"-memformat.xml", ".log", ".md"};

// Gives the agent id that a flat file name carries, or nothing. The first suffix that matches
// decides: when its stem is refused, no other suffix is tried. `alpha-memformat.xml` gives
// `alpha`, while `seed.log` and a bare `.md` give nothing.
std::optional<std::string> legacy_stem(const std::string& name) {
  if (!utf8::is_valid(name)) return std::nullopt;
  for (auto suffix : kSuffixOrder) {
    if (!name.ends_with(suffix)) continue;
    std::string stem = name.substr(0, name.size() - suffix.size());
    if (stem.empty() || stem == "seed" || stem == "agents" || stem == "projects")
      return std::nullopt;
    if (!tracked::validate_id_chars(stem)) return std::nullopt;
    return stem;
  }
  return std::nullopt;
}

std::string shown(const fs::path& path) { return platform::path_utf8(path); }

// Whole seconds since the Unix epoch, rounded down, so two changes within one second compare as
// equal. The file clock has its own epoch, hence the conversion to system time first.
std::optional<std::int64_t> modified_unix(const fs::path& path) {
  std::error_code ec;
  auto modified = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  auto sys = std::chrono::file_clock::to_sys(modified);
  return std::chrono::floor<std::chrono::seconds>(sys).time_since_epoch().count();
}

// A failure here is only a warning, since the migration does not depend on the removal.
void remove_ghost_repository(const fs::path& root) {
  const fs::path ghost = root / ".git";
  std::error_code ec;
  if (!fs::exists(fs::status(ghost, ec))) return;
  fs::remove_all(ghost, ec);
  if (!ec) {
    std::fprintf(stderr, "tracked: removed Phase 23-era ghost .git/ at %s\n",
                 kz::to_forward_slash(ghost).c_str());
  } else {
    output::warning("failed to remove ghost tracked/.git/ at " + kz::to_forward_slash(ghost) +
                    ": " + ec.message() + " (continuing)");
  }
}

// Only a failure to open the root is handed back through listing_error. A failure while stepping
// ends the loop and keeps the ids found so far. The set joins `alpha.log` and `alpha.md` into one
// id, so each agent is handled once.
std::set<std::string> collect_legacy_ids(const fs::path& root, std::error_code& listing_error) {
  std::set<std::string> ids;
  fs::directory_iterator it(root, listing_error);
  if (listing_error) return ids;
  std::error_code ec;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    // Links are not followed here, so a link named `alpha.md` still yields an id; is_candidate
    // later refuses it with a warning.
    auto status = it->symlink_status(entry_ec);
    if (entry_ec || fs::is_directory(status)) continue;
    if (auto stem = legacy_stem(platform::file_name_utf8(it->path()))) ids.insert(*stem);
  }
  return ids;
}

// A flat file that may be moved: it exists, and is a plain file rather than a
// link, a folder or anything else.
bool is_candidate(const fs::path& legacy) {
  std::error_code ec;
  // An absent file is refused silently, because an agent need not have all three flat files.
  if (!fs::exists(fs::status(legacy, ec)) || ec) return false;
  // The second look does not follow links, which is what tells a link to a plain file from the
  // plain file itself.
  auto own = fs::symlink_status(legacy, ec);
  if (ec) {
    output::warning("cannot stat legacy file " + shown(legacy) + ": " + ec.message());
    return false;
  }
  if (fs::is_symlink(own)) {
    output::warning("skipping symlinked legacy file " + shown(legacy));
    return false;
  }
  if (!fs::is_regular_file(own)) {
    output::warning("skipping non-regular legacy file " + shown(legacy));
    return false;
  }
  return true;
}

// Only Moved puts a file into the commit. AlreadyThere means the worktree file had the same bytes,
// and Kept means the flat file stays.
enum class Move { Moved, AlreadyThere, Kept };

// When the removal fails, both files remain with equal bytes, which the comparison in move_legacy
// recognises on the next run.
void remove_copied(const fs::path& legacy, const fs::path& target) {
  std::error_code ec;
  if (!fs::remove(legacy, ec) || ec) {
    output::warning("copied " + shown(legacy) + " to " + shown(target) +
                    " but could not remove legacy: " + ec.message());
  }
}

// Moves one flat file over its worktree file. A worktree file with the same
// bytes means an earlier run copied it and could not remove the flat file:
// only the removal is tried again. A worktree file that differs and was
// changed after the flat file is newer content and is not replaced.
Move move_legacy(const fs::path& legacy, const fs::path& target) {
  std::error_code ec;
  if (fs::is_regular_file(target, ec)) {
    auto old_bytes = tracked::read_file_bytes(legacy);
    auto new_bytes = tracked::read_file_bytes(target);
    // Both reads must succeed to count as equal; otherwise the modification times decide.
    if (old_bytes && new_bytes && *old_bytes == *new_bytes) {
      remove_copied(legacy, target);
      return Move::AlreadyThere;
    }
    auto legacy_time = modified_unix(legacy);
    auto target_time = modified_unix(target);
    // Only a strictly later second protects the worktree file: with the flat file at 100, a target
    // at 101 is kept, but one at 100 goes on to the rename.
    if (legacy_time && target_time && *target_time > *legacy_time) {
      output::warning("keeping legacy file " + shown(legacy) + ": " + shown(target) +
                      " holds newer content");
      return Move::Kept;
    }
  }
  // Rename cannot cross file systems, so a failure falls back to copying. The flat file is removed
  // only after the copy has succeeded.
  fs::rename(legacy, target, ec);
  if (!ec) return Move::Moved;
  const std::error_code copy_ec = platform::fs::copy_file_over(legacy, target);
  if (copy_ec) {
    output::warning("cannot migrate " + shown(legacy) + ": rename failed and copy failed (" +
                    copy_ec.message() + ")");
    return Move::Kept;
  }
  remove_copied(legacy, target);
  return Move::Moved;
}

// True only when a commit was made, which is what migrate_legacy counts.
bool migrate_agent(const fs::path& root, const std::string& id, bool orphan_recovery) {
  std::vector<std::pair<fs::path, std::string_view>> candidates;
  for (const auto& file : kLegacyFiles) {
    fs::path legacy = root / (id + std::string(file.suffix));
    if (is_candidate(legacy)) candidates.emplace_back(legacy, file.target);
  }
  // Checked before the worktree is requested, so an id whose only flat file is a link gets no
  // worktree.
  if (candidates.empty()) return false;
  auto worktree = tracked::ensure_agent_worktree(id);
  if (!worktree) {
    output::warning("cannot create worktree for " + id + ": " + worktree.error().message() +
                    " (skipping migration for this agent)");
    return false;
  }
  std::vector<std::string> files;
  for (const auto& [legacy, target] : candidates) {
    if (move_legacy(legacy, *worktree / target) == Move::Moved) files.emplace_back(target);
  }
  if (files.empty()) return false;
  std::error_code ec;
  // synth_tracked_info gives false both when a record already exists and when writing one failed.
  // The existence check separates the two, so the commit names `info.json` only when it is there.
  if (synth_tracked_info(id) || fs::exists(kz::tracked_agent_info_path(id), ec)) {
    files.emplace_back("info.json");
  }
  std::string subject = "migrate: " + id + " \u2014 import legacy flat layout";
  if (orphan_recovery) subject += " (orphan recovery)";
  auto committed =
      tracked::commit_agent_payload_with_timeout(id, files, subject, tracked::kWriteLimit);
  if (!committed) {
    output::warning("migration commit failed for " + id + ": " + committed.error().message() +
                    " (files moved on disk but not committed)");
    return false;
  }
  return true;
}

// A project's slices that an older version kept in a plain folder under the
// project's own name, which breaks the store's rule of names (such as
// `projects/site.io/alpha.md`): moved into the worktree of the project's
// store name, where readers look for them now, and committed. Only the
// folder's own `<id>.md` files are moved (not links, nothing else); the
// folder goes once nothing is left in it. True when something was committed.
bool migrate_plain_project(const fs::path& folder, const std::string& project) {
  // Candidates are gathered before anything moves, so the folder does not change while it is being
  // listed.
  std::vector<std::pair<fs::path, std::string>> candidates;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::file_name_utf8(it->path());
    if (!name.ends_with(".md") || !utf8::is_valid(name)) continue;
    // The 3 is the length of `.md`: for `alpha.md` the id checked is `alpha`.
    if (!tracked::validate_id_chars(name.substr(0, name.size() - 3))) continue;
    if (is_candidate(it->path())) candidates.emplace_back(it->path(), name);
  }
  if (candidates.empty()) return false;
  const std::string store_name = kz::store_project_name(project);
  auto worktree = tracked::ensure_project_worktree(project);
  if (!worktree) {
    output::warning("cannot create worktree for project " + store_name + ": " +
                    worktree.error().message() + " (skipping migration for this project)");
    return false;
  }
  std::vector<std::string> files;
  for (const auto& [legacy, name] : candidates) {
    // A slice keeps its own file name in the worktree, unlike agent files, which get fixed names.
    if (move_legacy(legacy, *worktree / name) == Move::Moved) files.push_back(name);
  }
  // Done before the early return, so a folder whose files were all there already is cleared too.
  fs::remove(folder, ec);  // only when empty
  if (files.empty()) return false;
  auto committed = tracked::commit_project_payload(
      project, files, "migrate: " + store_name + " \u2014 import plain project folder");
  if (!committed) {
    output::warning("migration commit failed for project " + store_name + ": " +
                    committed.error().message() + " (files moved on disk but not committed)");
    return false;
  }
  return true;
}

// The plain folders under `projects` whose names an older version gave them
// and the store no longer does.
void migrate_plain_projects(const fs::path& root) {
  std::error_code ec;
  for (fs::directory_iterator it(root / "projects", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::file_name_utf8(it->path());
    // A name that the store maps to itself is a regular store folder and not a leftover.
    if (!utf8::is_valid(name) || kz::store_project_name(name) == name) continue;
    std::error_code entry_ec;
    if (!fs::is_directory(it->symlink_status(entry_ec)) || entry_ec) continue;
    // A `.git` entry marks a worktree or repository, not a plain folder.
    if (tracked::path_exists(it->path() / ".git")) continue;
    (void)migrate_plain_project(it->path(), name);
  }
}

}  // namespace

common::Result<std::uint64_t, tracked::TrackedError> migrate_legacy(bool orphan_recovery) {
  // Tested before the guard is built, because a nested guard would clear the outer run's flag when
  // it ends.
  if (t_migrating) return std::uint64_t{0};
  MigrationGuard guard;
  const fs::path root = kz::psyche_dir();
  // A missing root means there is nothing to migrate and is no error.
  if (!tracked::path_exists(root)) return std::uint64_t{0};
  remove_ghost_repository(root);
  std::error_code listing_error;
  auto ids = collect_legacy_ids(root, listing_error);
  if (listing_error) return err(tracked::TrackedError::io(listing_error));
  std::uint64_t count = 0;
  for (const auto& id : ids) {
    if (migrate_agent(root, id, orphan_recovery)) ++count;
  }
  if (count > 0) {
    std::fprintf(stderr, "migrated %llu agents to forked layout\n",
                 static_cast<unsigned long long>(count));
  }
  // Runs even when no agent was migrated, but its commits are not part of the returned count.
  migrate_plain_projects(root);
  return count;
}

bool synth_tracked_info(std::string_view agent_id) {
  const fs::path record_path = kz::tracked_agent_info_path(agent_id);
  std::error_code ec;
  // An existing record, or one whose presence cannot be told, is left alone.
  auto status = fs::symlink_status(record_path, ec);
  // Absence may itself be reported as an error, so that one code is let through. Links are not
  // followed, so a dangling link counts as an existing record.
  if (fs::exists(status) || (ec && ec != std::errc::no_such_file_or_directory)) return false;
  const fs::path perch_record = kz::info_file(agent_id);
  auto perch_time = modified_unix(perch_record);
  // The perch record's modification time stands in for the last start; without one, the current
  // time is used.
  const std::string when =
      perch_time ? common::time::format_iso_utc(*perch_time) : common::time::now_iso_utc();
  const std::string host = common::git::hostname();

  types::TrackedAgentInfo info;
  info.agent_id = std::string(agent_id);
  info.last_started = when;
  info.last_machine_name = host;
  info.machine_history.push_back({host, when, when});
  // The project history is optional: if the perch record is missing or is not a JSON object, the
  // tracked record is still written without it.
  if (auto text = text_file::read_record_file(perch_record)) {
    if (auto parsed = json::parse(*text); parsed && parsed->is_object()) {
      auto history = parsed->find("project_history");
      if (history != parsed->end() && history->is_array()) {
        for (const auto& element : *history) {
          if (auto entry = types::project_history_entry_from_value(element, when)) {
            info.project_history.push_back(std::move(*entry));
          }
        }
      }
    }
  }
  // Elements that did not convert were dropped above, so this is the first usable entry, not
  // necessarily the first in the file.
  if (!info.project_history.empty()) info.last_project_name = info.project_history.front().name;
  return static_cast<bool>(atomic_write::atomic_write_string(record_path, info.to_json()));
}

}  // namespace common::tracked_migrate
