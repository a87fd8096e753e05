#pragma once
// Running git, and the stamp of where some work was done: the machine,
// the project and, inside a git repository, its branch and head commit.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/base/result.hpp"
#include "platform/spawn.hpp"

namespace common::git {

// Why a run_git call failed.
struct GitError {
  enum class Kind {
    SpawnFailed,  // git could not be started (not on the search path, ...)
    TimedOut,     // the time limit passed and git was ended; wins over the exit status
    NonZeroExit,  // git exited with a status other than 0
    Io,           // feeding, reading or waiting for git failed
  };
  Kind kind = Kind::SpawnFailed;
  std::string stderr_text;   // NonZeroExit: git's standard error as it wrote it
  std::error_code io_error;  // Io

  static GitError spawn_failed() { return {Kind::SpawnFailed, {}, {}}; }
  static GitError timed_out() { return {Kind::TimedOut, {}, {}}; }
  static GitError non_zero_exit(std::string stderr_text) {
    return {Kind::NonZeroExit, std::move(stderr_text), {}};
  }
  static GitError io(std::error_code error) { return {Kind::Io, {}, error}; }

  // "git: spawn failed (binary missing?)", "git: timed out",
  // "git: nonzero exit: <standard error, trimmed>", "git: io error: <error>".
  std::string message() const;
  bool operator==(const GitError&) const = default;
};

// Runs git with exactly `args`, feeding `stdin_bytes` (the null device when
// absent), and ends it with its process group once `timeout` has passed. On
// exit status 0 gives its standard output (invalid UTF-8 replaced), trimmed.
common::Result<std::string, GitError> run_git(const std::vector<std::string>& args,
                                              const std::optional<std::string>& stdin_bytes,
                                              std::chrono::milliseconds timeout);

// What a successful run wrote: standard output as run_git gives it, and
// standard error as it was written (invalid UTF-8 replaced, not trimmed).
struct GitOutput {
  std::string out;
  std::string err;
};

// run_git with `env` applied over the inherited environment, keeping what git
// wrote on standard error when it succeeds (some commands report there).
common::Result<GitOutput, GitError> run_git_with_env(const std::vector<std::string>& args,
                                                     const std::optional<std::string>& stdin_bytes,
                                                     std::chrono::milliseconds timeout,
                                                     const std::vector<platform::EnvChange>& env);

// The fixed limit of the quiet queries: 500 ms, so that no one waiting on a
// stamp or a count waits long. Only a caller that waits on no one (a commit's
// stamp) or a test gives another.
inline constexpr std::chrono::milliseconds kQueryLimit{500};
// The limit of a stamp that no hook waits on (a command an agent runs, the
// Psyche's wrapper): long enough that a busy machine does not cut the stamp
// short, short enough that a hung git does not hold the caller for good.
inline constexpr std::chrono::milliseconds kUnhurriedQueryLimit{5000};

// Quiet query: `git -C <dir> <args>` with standard error discarded, ended
// after `limit`. Gives the trimmed output when git exited with status 0 and
// wrote valid UTF-8; nothing otherwise.
std::optional<std::string> git_in(const std::filesystem::path& dir,
                                  const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit = kQueryLimit);

// The same query waited for without a time limit, for the few callers (the
// branch and remote queries) that do not bound git.
std::optional<std::string> git_in_unbounded(const std::filesystem::path& dir,
                                            const std::vector<std::string>& args);

// Which trailers a commit carries.
enum class TrailerScope {
  Agent,    // all of them
  Project,  // all but "Project: "
};

struct Stamp {
  std::string machine;                      // never empty when taken by stamp()
  std::string project;                      // top folder of the repository, else of the folder
  std::optional<std::string> branch;        // "HEAD" on a detached head
  std::optional<std::string> head_sha;      // full id of the head commit
  std::optional<std::string> head_subject;  // first line, cut by cap_subject_72

  // ` machine="m" project="p"` followed by ` branch=`, ` head_sha=` and
  // ` head_subject=` for the fields present, each value escaped as an
  // attribute of an event element.
  std::string event_attrs() const;
  bool operator==(const Stamp&) const = default;
};

// The stamp of the current folder ("." when it cannot be read).
Stamp stamp(std::chrono::milliseconds limit = kQueryLimit);

// The stamp of `dir`: read from the repository's files, or where they leave
// any doubt asked of git, each query ended after `limit`. The first stamp of
// a process that has no head commit because git could not be started or was
// ended by its limit writes one warning line to standard error, "WARNING:
// git unavailable / timed out (>500ms); stamping machine+project only" with
// the limit in it; a folder that is no repository (or has no commit yet) is
// stamped without a word.
Stamp stamp_at(const std::filesystem::path& dir, std::chrono::milliseconds limit = kQueryLimit);

// The same stamp with every answer asked of the git executable, never read
// from the repository's files: what stamp_at falls back to where the files
// leave any doubt.
Stamp stamp_from_git(const std::filesystem::path& dir,
                     std::chrono::milliseconds limit = kQueryLimit);

// The machine's name: the name the system gives it (platform::system_host_name),
// else the output of the `hostname` command, else "unknown".
std::string hostname();

// The trailer lines of a commit, joined by line feeds, without a final one.
std::string commit_trailers(const Stamp& stamp, TrailerScope scope);

// "---", one "key: value" line per field present, "---"; each line ended by
// a line feed.
std::string yaml_frontmatter(const Stamp& stamp);

// The first line of `s`, trimmed, cut to 72 characters plus "…" when longer.
std::string cap_subject_72(std::string_view s);

// The same cut at `max_chars` characters (Unicode scalar values).
std::string cap_first_line(std::string_view s, std::size_t max_chars);

// A count as git prints it: decimal digits after an optional "+", nothing
// else, within 64 bits.
std::optional<std::uint64_t> parse_count(std::string_view s);

// The branch that HEAD names in `dir`; empty on a detached head, outside a
// repository, for a missing or empty folder and when git cannot run.
std::string head_branch_or_empty(const std::filesystem::path& dir);

// How many commits HEAD is ahead of `base`. Nothing when git gives no count,
// and for a `base` that is not a hexadecimal commit id. Each count is one
// quiet query ended after `limit`.
std::optional<std::uint64_t> commits_since(const std::filesystem::path& dir, std::string_view base,
                                           std::chrono::milliseconds limit = kQueryLimit);

// How many commits of the upstream branch HEAD does not have yet.
std::optional<std::uint64_t> commits_unpulled(const std::filesystem::path& dir,
                                              std::chrono::milliseconds limit = kQueryLimit);

// The same two counts for the current folder ("." when it cannot be read).
std::optional<std::uint64_t> commits_since_cwd(std::string_view base,
                                               std::chrono::milliseconds limit = kQueryLimit);
std::optional<std::uint64_t> commits_unpulled_cwd(std::chrono::milliseconds limit = kQueryLimit);

}  // namespace common::git
