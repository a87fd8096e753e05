#pragma once
// A read-only snapshot of the tracked store for the doctor: whether git runs,
// whether the seed exists, the state of every agent and project worktree,
// and the worktrees whose folders are gone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/tracked/tracked.hpp"

namespace common::tracked_status {

struct WorktreeState {
  enum class Kind {
    Clean,        // nothing uncommitted, no commit past the seed's bootstrap commit
    Dirty,        // `modified` lines of `git status --porcelain`, at least 1
    LocalOnly,    // clean, with `commits` commits past the bootstrap commit, at least 1
    QueryFailed,  // a git run that would tell failed or timed out; `failure` says which
  };
  Kind kind = Kind::Clean;
  std::uint64_t modified = 0;
  std::uint64_t commits = 0;
  std::string failure;  // such as "status: git: timed out"

  static WorktreeState clean() { return {}; }
  static WorktreeState dirty(std::uint64_t modified) { return {Kind::Dirty, modified, 0, {}}; }
  static WorktreeState local_only(std::uint64_t commits) { return {Kind::LocalOnly, 0, commits, {}}; }
  static WorktreeState query_failed(std::string failure) {
    return {Kind::QueryFailed, 0, 0, std::move(failure)};
  }
  bool operator==(const WorktreeState&) const = default;
};

struct WorktreeRow {
  tracked::Scope scope = tracked::Scope::Bare;
  std::string name;    // agent id or project name; empty for the seed
  std::string branch;  // such as "a-alpha"; empty for the seed
  WorktreeState state;

  bool operator==(const WorktreeRow&) const = default;
};

struct TrackedStatus {
  bool git_missing = false;
  bool seed_initialized = false;
  std::vector<WorktreeRow> worktrees;  // in the order git lists them
  // Names of the administrative folders (`seed/worktrees/<name>`) of
  // worktrees whose folders are gone, each once.
  std::vector<std::string> orphans;
  // The seed-wide runs (listing, dry-run prune) that failed or timed out, such
  // as "worktree list: git: timed out"; their part of the snapshot is missing.
  std::vector<std::string> failures;

  bool operator==(const TrackedStatus&) const = default;
};

// One block of `git worktree list --porcelain`.
struct RawWorktreeEntry {
  std::string path;
  std::optional<std::string> branch;  // the full ref
  bool bare = false;
  bool prunable = false;

  bool operator==(const RawWorktreeEntry&) const = default;
};

// Inspects the store without changing it (every git run bounded by `limit`,
// a status ended by it leaving no index lock behind); never fails and prints
// nothing.
TrackedStatus doctor_status(std::chrono::milliseconds limit = tracked::kQuickLimit);

std::vector<RawWorktreeEntry> parse_worktree_porcelain(std::string_view text);

// "refs/heads/a-<id>" gives (Agent, id), "refs/heads/p-<name>" (Project, name).
std::optional<std::pair<tracked::Scope, std::string>> reverse_map_branch(std::string_view ref);

// The names of the "Removing worktrees/<name>: ..." lines of
// `git worktree prune --dry-run --verbose`, in order.
std::vector<std::string> parse_prune_orphans(std::string_view text);

}  // namespace common::tracked_status
