/*
 * Builds a diagnostic snapshot by running git and parsing its text output. doctor_status first
 * finds out whether git starts and the seed exists, then lists the worktrees and asks state_of
 * about each one on an agent or project branch. Orphans come from two sources, prunable entries of
 * the listing and a dry-run prune, and add_orphan merges them. A failed seed-wide run is noted in
 * `failures` without stopping later steps, while a failed run inside a worktree becomes the state
 * of its row.
 */
#include "common/tracked/tracked_status.hpp"

#include <algorithm>

#include "common/base/utf8.hpp"
#include "common/home/kezery.hpp"
#include "platform/path_text.hpp"

namespace common::tracked_status {

namespace fs = std::filesystem;

namespace {

using common::git::GitError;

// Accepts both kinds of separator and ignores trailing ones: `/x/alpha/` gives `alpha`, and `/`
// gives nothing.
std::optional<std::string> last_component(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  auto cut = path.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (name.empty() || !utf8::is_valid(name)) return std::nullopt;
  return std::string(name);
}

// The administrative folder names of the seed by the `.git` file each one
// links to: git names the second of two worktrees with one folder name
// `<name>1`, so the folder name alone does not tell them apart.
std::vector<std::pair<std::string, std::string>> admin_links(const fs::path& seed) {
  // Best effort: a folder without a readable `gitdir` file is left out, and a listing error
  // returns what was gathered, since orphan_name can do without a match.
  std::vector<std::pair<std::string, std::string>> links;
  std::error_code ec;
  fs::directory_iterator it(seed / "worktrees", ec);
  if (ec) return links;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto text = tracked::read_file_bytes(it->path() / "gitdir");
    if (!text) continue;
    std::string_view link = utf8::trim(*text);
    links.emplace_back(platform::file_name_utf8(it->path()), std::string(link));
  }
  return links;
}

// For an entry at `/x/alpha`, the folder whose link reads `/x/alpha/.git` gives the name, which
// may be `alpha1`. Without an exact match the last part of the path is used.
std::optional<std::string> orphan_name(const RawWorktreeEntry& entry,
                                       const std::vector<std::pair<std::string, std::string>>& links) {
  for (const auto& [name, link] : links) {
    if (link == entry.path + "/.git") return name;
  }
  return last_component(entry.path);
}

std::string failure_text(std::string_view what, const GitError& error) {
  return std::string(what) + ": " + error.message();
}

// Makes up to two git runs, each with the full limit, so one worktree can take twice that long.
// Uncommitted changes win: a dirty worktree's commits are not counted.
WorktreeState state_of(const std::string& path_text, std::chrono::milliseconds limit) {
  const fs::path path = platform::path_from_utf8(path_text);
  // Status may take the index lock to refresh the index.
  auto status = tracked::run_worktree_git(path, {"status", "--porcelain"}, limit);
  if (!status) return WorktreeState::query_failed(failure_text("status", status.error()));
  auto lines = common::utf8::split_lines(status->out);
  auto modified = static_cast<std::uint64_t>(
      std::count_if(lines.begin(), lines.end(), [](std::string_view l) { return !l.empty(); }));
  if (modified > 0) return WorktreeState::dirty(modified);
  auto count = tracked::run_worktree_git(path, {"rev-list", "--count", "HEAD"}, limit);
  if (!count) return WorktreeState::query_failed(failure_text("rev-list", count.error()));
  auto n = common::git::parse_count(utf8::trim(count->out));
  // The count includes the bootstrap commit, so 1 is clean and 4 means three local commits.
  if (n && *n >= 2) return WorktreeState::local_only(*n - 1);
  return WorktreeState::clean();
}

// Keeps the order of first sight. Both sources can report the same worktree, so repeats are
// dropped.
void add_orphan(std::vector<std::string>& orphans, std::string name) {
  if (std::find(orphans.begin(), orphans.end(), name) == orphans.end()) {
    orphans.push_back(std::move(name));
  }
}

}  // namespace

TrackedStatus doctor_status(std::chrono::milliseconds limit) {
  TrackedStatus status;
  auto version = tracked::run_store_git({"--version"}, std::nullopt, limit);
  // Only a failure to start git means that it is missing. A timeout, for example, does not end the
  // snapshot here.
  if (!version && version.error().kind == GitError::Kind::SpawnFailed) {
    status.git_missing = true;
    return status;
  }
  const fs::path seed = common::kezery::psyche_dir() / "seed";
  // A bare repository keeps HEAD at its top level, so its absence means that no seed has been set
  // up.
  if (!tracked::path_exists(seed / "HEAD")) return status;
  status.seed_initialized = true;
  std::vector<RawWorktreeEntry> entries;
  auto listing =
      tracked::run_seed_git(seed, {"worktree", "list", "--porcelain"}, std::nullopt, limit);
  if (listing) {
    entries = parse_worktree_porcelain(listing->out);
  } else {
    status.failures.push_back(failure_text("worktree list", listing.error()));
  }
  // Filled at the first prunable entry and reused for later ones, so a store without orphans never
  // reads the administrative folders.
  std::optional<std::vector<std::pair<std::string, std::string>>> links;
  for (const auto& entry : entries) {
    if (entry.bare) {
      status.worktrees.push_back({tracked::Scope::Bare, "", "", WorktreeState::clean()});
    } else if (entry.prunable) {
      if (!links) links = admin_links(seed);
      if (auto name = orphan_name(entry, *links)) add_orphan(status.orphans, std::move(*name));
    } else if (entry.branch) {
      // Entries on other branches, like those with no branch at all, get no row.
      if (auto mapped = reverse_map_branch(*entry.branch)) {
        status.worktrees.push_back({mapped->first, mapped->second,
                                    entry.branch->substr(std::string_view("refs/heads/").size()),
                                    state_of(entry.path, limit)});
      }
    }
  }

  // The dry run only reports what would be pruned. It runs even if the listing failed, so orphans
  // can still be found.
  auto prune = tracked::run_seed_git(seed, {"worktree", "prune", "--dry-run", "--verbose"},
                                     std::nullopt, limit);
  if (prune) {
    // Git reports what it would remove on standard error.
    for (auto& name : parse_prune_orphans(prune->out + "\n" + prune->err)) {
      add_orphan(status.orphans, std::move(name));
    }
  } else {
    status.failures.push_back(failure_text("worktree prune", prune.error()));
  }
  return status;
}

std::vector<RawWorktreeEntry> parse_worktree_porcelain(std::string_view text) {
  std::string normalized;
  normalized.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Drops the CR of each CRLF so that the search for an empty line between blocks works; a lone
    // CR stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalized += text[i];
  }
  std::vector<RawWorktreeEntry> entries;
  std::string_view rest = normalized;
  while (true) {
    auto gap = rest.find("\n\n");
    // When no gap is left, the length is npos and the block takes all the remaining text.
    std::string_view block = rest.substr(0, gap);
    RawWorktreeEntry current;
    bool has_path = false;
    for (auto line : common::utf8::split_lines(block)) {
      line = utf8::trim_end(line);
      if (line.empty()) continue;
      if (line.starts_with("worktree ")) {
        current.path = std::string(line.substr(9));
        has_path = true;
      } else if (line.starts_with("branch ")) {
        current.branch = std::string(line.substr(7));
      } else if (line == "bare") {
        current.bare = true;
      } else if (line == "prunable" || line.starts_with("prunable ")) {
        current.prunable = true;
      }
    }
    // Text without a `worktree` line, such as the empty rest after the final blank line, gives no
    // entry.
    if (has_path) entries.push_back(std::move(current));
    if (gap == std::string_view::npos) break;
    rest.remove_prefix(gap + 2);
  }
  return entries;
}

std::optional<std::pair<tracked::Scope, std::string>> reverse_map_branch(std::string_view ref) {
  constexpr std::string_view kHeads = "refs/heads/";
  if (!ref.starts_with(kHeads)) return std::nullopt;
  std::string_view branch = ref.substr(kHeads.size());
  // Two characters of prefix and at least one of name: `a-` alone is refused.
  if (branch.size() < 3) return std::nullopt;
  if (branch.starts_with("a-"))
    return std::pair{tracked::Scope::Agent, std::string(branch.substr(2))};
  if (branch.starts_with("p-"))
    return std::pair{tracked::Scope::Project, std::string(branch.substr(2))};
  return std::nullopt;
}

std::vector<std::string> parse_prune_orphans(std::string_view text) {
  constexpr std::string_view kMarker = "worktrees/";
  std::vector<std::string> names;
  for (auto line : common::utf8::split_lines(text)) {
    line = utf8::trim(line);
    if (!line.starts_with("Removing")) continue;
    auto at = line.find(kMarker);
    if (at == std::string_view::npos) continue;
    std::string_view rest = line.substr(at + kMarker.size());
    // The name ends at a colon or white space, so `Removing worktrees/alpha1: reason` gives
    // `alpha1`.
    std::size_t end = 0;
    while (end < rest.size() && rest[end] != ':' && std::string_view(" \t\r\n\v\f").find(rest[end]) == std::string_view::npos) ++end;
    if (end > 0) names.emplace_back(rest.substr(0, end));
  }
  return names;
}

}  // namespace common::tracked_status
