#pragma once
// The tracked store: a bare seed repository under the tracked root, one
// linked worktree per agent (`agents/<id>` on branch `a-<id>`) and per project
// (`projects/<name>` on branch `p-<name>`), and the commits made in them with
// one fixed identity and the stamp trailers of the writer's folder.
//
// Every git run of the store is bounded by a time limit and runs with an
// environment of its own, so that neither the user's git configuration
// (signing, hooks, templates) nor git variables inherited from a caller
// (GIT_DIR, author identity, ...) can change what the store does.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/base/output.hpp"
#include "common/base/result.hpp"
#include "common/records/git.hpp"

namespace common::tracked {

using common::output::debug_quote;

namespace fs = std::filesystem;

// The identity of every commit the store makes, passed on the command line.
inline constexpr std::string_view kCommitName = "zut-bootstrap";
inline constexpr std::string_view kCommitEmail = "zut-bootstrap@zut.invalid";

// Time limits of the store's git runs. The status report, which a listing
// waits on, keeps the short one. The runs that write the store or prepare a
// write (seed and worktree set-up, payload and migration commits and the
// stamp a commit carries) hold up no hook, and get one that a loaded machine
// does not reach: ending one of them part-way fails the write for nothing.
inline constexpr std::chrono::milliseconds kQuickLimit{500};
inline constexpr std::chrono::milliseconds kWriteLimit{30000};

// The error of every tracked-store operation.
struct TrackedError {
  enum class Kind { GitUnavailable, GitFailed, Io, InvalidId, WorktreeFailed, InvalidTrigger };
  Kind kind = Kind::GitUnavailable;
  std::string
      text;  // GitFailed, WorktreeFailed: the detail; InvalidId, InvalidTrigger: the rejected text
  std::error_code io_error;  // Io

  static TrackedError git_unavailable() { return {Kind::GitUnavailable, {}, {}}; }
  static TrackedError git_failed(std::string text) {
    return {Kind::GitFailed, std::move(text), {}};
  }
  static TrackedError io(std::error_code error) { return {Kind::Io, {}, error}; }
  static TrackedError invalid_id(std::string id) { return {Kind::InvalidId, std::move(id), {}}; }
  static TrackedError worktree_failed(std::string text) {
    return {Kind::WorktreeFailed, std::move(text), {}};
  }
  static TrackedError invalid_trigger(std::string trigger) {
    return {Kind::InvalidTrigger, std::move(trigger), {}};
  }

  // "git unavailable — tracked-dir not versioned", "git failed: <text>",
  // "io error: <error>", "invalid id: "<id>" (must match [A-Za-z0-9_-]+)",
  // "worktree add failed: <text>",
  // "invalid trigger: "<t>" (must be one of boot|pulse|commune|signoff)".
  std::string message() const;
  // The variant and its payload: `InvalidId("../etc")`, `GitUnavailable`.
  std::string debug() const;
  bool operator==(const TrackedError&) const = default;
};

// The kind of a tracked worktree; `Bare` is the seed itself.
enum class Scope { Agent, Project, Bare };
// "Agent", "Project", "Bare".
std::string_view scope_name(Scope scope);

using common::git::TrailerScope;

// An agent id or project name inside the store: one or more ASCII letters,
// digits, "_" or "-"; no length limit.
bool validate_id_chars(std::string_view name);

// The store's mapping of a failed git run. A start failure is GitUnavailable
// and, the first time in the process, writes "WARNING: git unavailable —
// tracked-dir not versioned (commune/signoff still functional)".
TrackedError git_error_to_tracked(const common::git::GitError& error);

// One git run of the store: `args` exactly, the store's own environment.
common::Result<common::git::GitOutput, common::git::GitError> run_store_git(
    const std::vector<std::string>& args, const std::optional<std::string>& stdin_bytes,
    std::chrono::milliseconds timeout);

// `git <args>` through run_store_git on the seed repository `seed`, named on
// the command line (in the seed's folder, so that relative paths start there).
common::Result<common::git::GitOutput, common::git::GitError> run_seed_git(
    const fs::path& seed, const std::vector<std::string>& args,
    const std::optional<std::string>& stdin_bytes, std::chrono::milliseconds timeout);

// `git <args>` through run_store_git in the linked worktree `worktree` of the
// store, in its folder, with its repository named on the command line: the
// administrative folder in the seed whose record names this worktree, never
// the one the worktree's own `.git` file names. A folder that no such record
// names fails as a non-zero exit without starting git. When the time limit
// ends the run and the worktree's index lock is there though it was not when
// the run began, git was ended holding it: the lock is removed before the
// error is returned, so that it does not refuse every commit of the worktree
// until the stale-lock sweep.
common::Result<common::git::GitOutput, common::git::GitError> run_worktree_git(
    const fs::path& worktree, const std::vector<std::string>& args,
    std::chrono::milliseconds timeout);

// The administrative folder in the seed of the linked worktree `worktree`:
// the one whose record names that worktree's `.git`, found from the seed's
// side (the worktree's own `.git` file is never read); nothing when no record
// names it.
std::optional<fs::path> worktree_admin_dir(const fs::path& worktree);

// Whether `admin`, the administrative folder that an earlier look-up found
// for the linked worktree `worktree`, still is its record in the seed: the
// folder is there and the record names its `.git`. As a look-up does, its
// stale empty index lock is removed. A prune, a removal of the worktree or
// its set-up again (by this process or another) make it false; a process
// that kept what it learnt of a worktree then looks it up again.
bool worktree_record_holds(const fs::path& worktree, const fs::path& admin);

// The seed folder, created, configured and given its bootstrap commit on
// `main` when `main` does not resolve there yet (also when an earlier attempt
// stopped half way). Then runs the legacy-layout migration. Idempotent. An
// existing seed starts no git: the records of worktrees whose folders were
// removed are pruned only when adding a worktree fails over them.
common::Result<fs::path, TrackedError> ensure_seed();

// The worktree folder of an agent or a project (`scope` Agent or Project),
// added from `main` when missing, checked out again from its branch (after a
// prune of stale records) when its folder was removed. An existing worktree
// (one the seed's records name) is returned without checking its branch,
// after its stale empty index lock (older than 60 s) is removed. The set-up
// of the seed and of worktrees is one process's at a time (a lock on the
// tracked root); a process that finds it done by another meanwhile goes on
// with it.
common::Result<fs::path, TrackedError> ensure_worktree(Scope scope, std::string_view name);
common::Result<fs::path, TrackedError> ensure_agent_worktree(std::string_view id);
common::Result<fs::path, TrackedError> ensure_project_worktree(std::string_view name);

// The seed made ready for several worktree look-ups in one short run (a
// session start that shows many agents): ensure_seed runs once, on the first
// look-up, instead of once per look-up.
class SeedOnce {
 public:
  // ensure_agent_worktree, its seed made ready only by the first call.
  common::Result<fs::path, TrackedError> ensure_agent_worktree(std::string_view id);

 private:
  std::optional<common::Result<fs::path, TrackedError>> seed_;
};

// The first line of `text`, trimmed; longer than 50 characters: its first 50
// and "…".
std::string cap_short_50(std::string_view text);

// "<kind>: <agent> <source> — <cap_short_50(body)>", or without " — ..."
// when that summary is empty.
std::string compose_commit_subject(std::string_view kind, std::string_view agent,
                                   std::string_view source, std::string_view body);

// Stages `files` (relative to `worktree`, in order) and commits them in one
// commit with the store's identity; the message is the subject, a blank line
// and the trailers of the current folder's stamp for `scope`. Each git run,
// the stamp's queries included, is bounded by `time_limit`. Nothing staged
// changed: GitFailed with git's text.
common::Status<TrackedError> commit_payload(const fs::path& worktree,
                                            const std::vector<std::string>& files,
                                            std::string_view subject, TrailerScope scope,
                                            std::chrono::milliseconds time_limit);

// commit_payload in the agent's worktree (ensured first) with agent trailers,
// within kWriteLimit.
common::Status<TrackedError> commit_agent_payload(std::string_view agent_id,
                                                  const std::vector<std::string>& files,
                                                  std::string_view subject);
common::Status<TrackedError> commit_agent_payload_with_timeout(
    std::string_view agent_id, const std::vector<std::string>& files, std::string_view subject,
    std::chrono::milliseconds time_limit);

// commit_payload in the project's worktree (ensured first) with project
// trailers, within kWriteLimit.
common::Status<TrackedError> commit_project_payload(std::string_view project,
                                                    const std::vector<std::string>& files,
                                                    std::string_view subject);

// The bytes of `file` (a name in the worktree's top folder) exactly as the
// worktree's HEAD commit holds them; nothing when HEAD holds no such file, the
// folder is no worktree, or git cannot tell within `time_limit`.
std::optional<std::string> committed_file_bytes(const fs::path& worktree, std::string_view file,
                                                std::chrono::milliseconds time_limit);

// Whether the entry's metadata can be read (links followed): how the store
// tells that a file it looks for is there.
bool path_exists(const fs::path& path);

// The bytes of a file as they are (no UTF-8 check); the system's error when it
// cannot be opened or read. Only a regular file is read: a pipe or a device in
// its place gives invalid_argument at once, a link in its place
// too_many_symbolic_link_levels, and one longer than a stored file may be
// file_too_large.
common::Result<std::string, std::error_code> read_file_bytes(const fs::path& path);

}  // namespace common::tracked
