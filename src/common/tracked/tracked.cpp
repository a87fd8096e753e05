#include "common/tracked/tracked.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>

#include "common/base/output.hpp"
#include "common/base/text_file.hpp"
#include "common/base/utf8.hpp"
#include "common/home/kezery.hpp"
#include "common/tracked/tracked_migrate.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/spawn.hpp"

namespace common::tracked {

namespace {

using common::git::GitError;
using namespace std::chrono_literals;

constexpr std::string_view kSubjectDash = " \u2014 ";
constexpr std::size_t kSummaryLimit = 50;
constexpr const char* kGitUnavailableWarning =
    "git unavailable \u2014 tracked-dir not versioned (commune/signoff still functional)";

std::atomic<bool> g_warned_git_unavailable{false};

// Git understands this name as the null device on every platform it runs on.
constexpr const char* kNullDevice = "/dev/null";

const std::vector<platform::EnvChange>& store_env() {
  static const std::vector<platform::EnvChange> env = {
      // No global or system configuration, and none passed down by a git that
      // started us; only the seed's own settings and ours below apply.
      {"GIT_CONFIG_GLOBAL", kNullDevice},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_CONFIG_SYSTEM", std::nullopt},
      {"GIT_CONFIG_PARAMETERS", std::nullopt},
      {"GIT_CONFIG_COUNT", "3"},
      {"GIT_CONFIG_KEY_0", "core.hooksPath"},
      {"GIT_CONFIG_VALUE_0", kNullDevice},
      {"GIT_CONFIG_KEY_1", "commit.gpgSign"},
      {"GIT_CONFIG_VALUE_1", "false"},
      {"GIT_CONFIG_KEY_2", "core.fsmonitor"},
      {"GIT_CONFIG_VALUE_2", "false"},
      {"GIT_TEMPLATE_DIR", std::nullopt},
      // A caller inside another repository's hook would otherwise point every
      // run at that repository, whatever -C says.
      {"GIT_DIR", std::nullopt},
      {"GIT_WORK_TREE", std::nullopt},
      {"GIT_INDEX_FILE", std::nullopt},
      {"GIT_COMMON_DIR", std::nullopt},
      {"GIT_OBJECT_DIRECTORY", std::nullopt},
      {"GIT_ALTERNATE_OBJECT_DIRECTORIES", std::nullopt},
      {"GIT_NAMESPACE", std::nullopt},
      // These win over -c user.name/user.email.
      {"GIT_AUTHOR_NAME", std::nullopt},
      {"GIT_AUTHOR_EMAIL", std::nullopt},
      {"GIT_COMMITTER_NAME", std::nullopt},
      {"GIT_COMMITTER_EMAIL", std::nullopt},
  };
  return env;
}

// Seed and worktree set-up waits this long for another process doing it.
constexpr std::chrono::milliseconds kSetupLockLimit{4 * kWriteLimit};

std::string absolute_text(const fs::path& path) {
  std::error_code ec;
  auto absolute = fs::absolute(path, ec);
  return ec ? platform::path_utf8(path) : platform::path_utf8(absolute.lexically_normal());
}

// Each run names its repository on the command line, so that nothing found
// in a folder (a `.git` file, a repository above it) chooses it: a `.git`
// file lies in a worktree, where whoever edits the worktree may rewrite it.
std::vector<std::string> seed_args(const fs::path& seed, const std::vector<std::string>& args) {
  const std::string dir = absolute_text(seed);
  std::vector<std::string> full{"-C", dir, "--git-dir=" + dir};
  full.insert(full.end(), args.begin(), args.end());
  return full;
}

std::vector<std::string> worktree_args(const fs::path& worktree, const fs::path& admin,
                                       const std::vector<std::string>& args) {
  const std::string dir = absolute_text(worktree);
  std::vector<std::string> full{"-C", dir, "--git-dir=" + absolute_text(admin),
                                "--work-tree=" + dir};
  full.insert(full.end(), args.begin(), args.end());
  return full;
}

// The set-up of the seed and its worktrees is one process's at a time: two
// that make the seed together fight over its configuration file, two that
// add one worktree together leave one of them failed.
common::Result<platform::FolderLock, TrackedError> lock_setup(const fs::path& seed) {
  auto lock = platform::lock_folder(seed.parent_path(), kSetupLockLimit);
  if (!lock) return err(TrackedError::io(lock.error()));
  return std::move(lock).value();
}

std::string identity_name() { return "user.name=" + std::string(kCommitName); }
std::string identity_email() { return "user.email=" + std::string(kCommitEmail); }

// A prune whose outcome does not matter; a git that cannot start still gets
// its one warning.
void prune_quietly(const fs::path& seed) {
  auto run = run_seed_git(seed, {"worktree", "prune"}, std::nullopt, kWriteLimit);
  if (!run && run.error().kind == GitError::Kind::SpawnFailed) git_error_to_tracked(run.error());
}

enum class MainState { Resolves, Missing, Unknown };

bool is_object_id(std::string_view s);

// Whether the seed's packed refs hold `main` (a gc packs the loose ref).
bool main_is_packed(const fs::path& seed) {
  auto text = read_file_bytes(seed / "packed-refs");
  if (!text) return false;
  constexpr std::string_view kName = " refs/heads/main";
  for (const std::string_view line : common::utf8::split_lines(*text)) {
    if (line.size() > kName.size() && line.ends_with(kName) &&
        is_object_id(line.substr(0, line.size() - kName.size()))) {
      return true;
    }
  }
  return false;
}

// Whether the bootstrap commit is in place: the loose or the packed ref
// answers at once; what neither tells is asked of git. A git that cannot
// answer leaves it open.
MainState main_state(const fs::path& seed) {
  std::error_code ec;
  if (fs::is_regular_file(seed / "refs" / "heads" / "main", ec) &&
      fs::file_size(seed / "refs" / "heads" / "main", ec) > 0 && !ec) {
    return MainState::Resolves;
  }
  if (main_is_packed(seed)) return MainState::Resolves;
  auto run = run_seed_git(seed, {"rev-parse", "--verify", "--quiet", "refs/heads/main"},
                          std::nullopt, kWriteLimit);
  if (run) return MainState::Resolves;
  if (run.error().kind == GitError::Kind::NonZeroExit) return MainState::Missing;
  if (run.error().kind == GitError::Kind::SpawnFailed) git_error_to_tracked(run.error());
  return MainState::Unknown;
}

bool is_object_id(std::string_view s) {
  return (s.size() == 40 || s.size() == 64) &&
         s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

common::Status<TrackedError> create_seed(const fs::path& seed_dir) {
  if (auto ec = platform::fs::make_private_dirs(seed_dir)) return err(TrackedError::io(ec));
  auto outcome = [](const common::Result<common::git::GitOutput, GitError>& run)
      -> common::Result<std::string, TrackedError> {
    if (!run) return err(git_error_to_tracked(run.error()));
    return run->out;
  };
  auto step = [&](const std::vector<std::string>& args, const std::optional<std::string>& input) {
    return outcome(run_seed_git(seed_dir, args, input, kWriteLimit));
  };
  if (auto init = outcome(run_store_git({"init", "--bare", "--", absolute_text(seed_dir)},
                                        std::nullopt, kWriteLimit));
      !init) {
    return err(std::move(init).error());
  }
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"config", "gc.worktreePruneExpire", "never"},
           {"config", "core.autocrlf", "false"},
           {"config", "core.eol", "lf"},
       }) {
    auto r = step(args, std::nullopt);
    if (!r) return err(std::move(r).error());
  }
  auto tree = step({"hash-object", "-t", "tree", "--stdin"}, std::string());
  if (!tree) return err(std::move(tree).error());
  if (!is_object_id(*tree)) return err(TrackedError::git_failed("unexpected tree id: " + *tree));
  auto commit = step({"-c", identity_name(), "-c", identity_email(), "commit-tree", "-m",
                      "init: tracked seed", "--end-of-options", *tree},
                     std::nullopt);
  if (!commit) return err(std::move(commit).error());
  if (!is_object_id(*commit)) {
    return err(TrackedError::git_failed("unexpected commit id: " + *commit));
  }
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"update-ref", "--", "refs/heads/main", *commit},
           {"symbolic-ref", "HEAD", "refs/heads/main"},
       }) {
    auto r = step(args, std::nullopt);
    if (!r) return err(std::move(r).error());
  }
  return Unit{};
}

// Whether the administrative folder `admin` in the seed is the record of the
// linked worktree `worktree`: its `gitdir` file names that worktree's `.git`.
bool admin_names(const fs::path& admin, const fs::path& worktree) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(admin, ec))) return false;
  auto text = read_file_bytes(admin / "gitdir");
  if (!text) return false;
  std::string_view link = *text;
  while (!link.empty() && (link.back() == '\n' || link.back() == '\r')) link.remove_suffix(1);
  fs::path named = platform::path_from_utf8(std::string(link));
  if (link.empty() || named.filename() != ".git") return false;
  if (named.is_relative()) named = admin / named;
  return fs::equivalent(named.parent_path(), worktree, ec) && !ec;
}

// The administrative folder git keeps in the seed for the linked worktree
// `worktree`: the one whose `gitdir` file names that worktree's `.git`. Found
// from the seed's side only; the worktree's own `.git` file is never read,
// since whoever edits the worktree may rewrite it to name another repository.
std::optional<fs::path> admin_dir_of(const fs::path& worktree, const fs::path& seed) {
  std::error_code ec;
  if (!fs::is_directory(worktree, ec)) return std::nullopt;
  // Git names the record after the worktree's folder (with a number added
  // when that name is taken): that one is asked first, so that a look-up
  // reads one record, not every record of the store.
  if (const fs::path named = seed / "worktrees" / worktree.filename();
      !worktree.filename().empty() && admin_names(named, worktree)) {
    return named;
  }
  fs::directory_iterator it(seed / "worktrees", ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    if (admin_names(it->path(), worktree)) return it->path();
  }
  return std::nullopt;
}

// Where git keeps the index lock of a linked worktree of the seed.
std::optional<fs::path> index_lock_of(const fs::path& worktree, const fs::path& seed) {
  auto admin = admin_dir_of(worktree, seed);
  if (!admin) return std::nullopt;
  return *admin / "index.lock";
}

GitError not_a_worktree(const fs::path& worktree) {
  return GitError::non_zero_exit("not a worktree of the tracked store: " +
                                 common::kezery::to_forward_slash(worktree));
}

bool lock_present(const fs::path& lock) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(lock, ec));
}

// The lock that a run ended by its time limit left: it was not there when
// the run began, and a writer that meets a lock fails at once rather than
// waiting for it, so no one else holds it and no one would ever release it.
// Quietly: the run's own error tells what went wrong, and a lock that stays
// is still taken by the stale-lock sweep.
void remove_lock_left_by_ended_run(const fs::path& lock) {
  std::error_code ec;
  fs::remove(lock, ec);
}

bool ended_by_limit(const common::Result<common::git::GitOutput, GitError>& run) {
  return !run && run.error().kind == GitError::Kind::TimedOut;
}

void sweep_stale_lock(const fs::path& admin) {
  const fs::path lock = admin / "index.lock";
  std::error_code ec;
  auto status = fs::symlink_status(lock, ec);
  if (ec || !fs::is_regular_file(status)) return;
  auto size = fs::file_size(lock, ec);
  if (ec || size != 0) return;
  auto modified = fs::last_write_time(lock, ec);
  if (ec) return;
  auto age = fs::file_time_type::clock::now() - modified;
  if (age < fs::file_time_type::duration::zero()) return;
  if (std::chrono::duration_cast<std::chrono::seconds>(age).count() <= 60) return;
  const std::string shown = common::kezery::to_forward_slash(lock);
  const bool removed = fs::remove(lock, ec);
  if (ec) {
    output::warning("failed to remove stale index.lock at " + shown + ": " + ec.message() +
                    " (continuing)");
  } else if (removed) {
    std::fprintf(stderr, "tracked: removed stale index.lock at %s (>60s old, 0 bytes)\n",
                 shown.c_str());
  }
}

// The outcome of one `worktree add`, mapped as its step requires.
common::Result<fs::path, TrackedError> add_outcome(
    const common::Result<common::git::GitOutput, GitError>& run, const fs::path& worktree,
    std::string_view timeout_text, bool* retry) {
  if (run) return worktree;
  const GitError& e = run.error();
  switch (e.kind) {
    case GitError::Kind::TimedOut: return err(TrackedError::git_failed(std::string(timeout_text)));
    case GitError::Kind::NonZeroExit: {
      if (retry != nullptr) {
        std::string lower = e.stderr_text;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower.find("already exists") != std::string::npos ||
            lower.find("already used by worktree") != std::string::npos) {
          *retry = true;
        }
      }
      return err(TrackedError::worktree_failed(e.stderr_text));
    }
    default: return err(git_error_to_tracked(e));
  }
}

}  // namespace

std::string TrackedError::message() const {
  switch (kind) {
    case Kind::GitUnavailable: return "git unavailable \u2014 tracked-dir not versioned";
    case Kind::GitFailed: return "git failed: " + text;
    case Kind::Io: return "io error: " + io_error.message();
    case Kind::InvalidId:
      return "invalid id: " + debug_quote(text) + " (must match [A-Za-z0-9_-]+)";
    case Kind::WorktreeFailed: return "worktree add failed: " + text;
    case Kind::InvalidTrigger:
      return "invalid trigger: " + debug_quote(text) +
             " (must be one of boot|pulse|commune|signoff)";
  }
  return {};
}

std::string TrackedError::debug() const {
  switch (kind) {
    case Kind::GitUnavailable: return "GitUnavailable";
    case Kind::GitFailed: return "GitFailed(" + debug_quote(text) + ")";
    case Kind::Io: return "Io(" + debug_quote(io_error.message()) + ")";
    case Kind::InvalidId: return "InvalidId(" + debug_quote(text) + ")";
    case Kind::WorktreeFailed: return "WorktreeFailed(" + debug_quote(text) + ")";
    case Kind::InvalidTrigger: return "InvalidTrigger(" + debug_quote(text) + ")";
  }
  return {};
}

std::string_view scope_name(Scope scope) {
  switch (scope) {
    case Scope::Agent: return "Agent";
    case Scope::Project: return "Project";
    case Scope::Bare: return "Bare";
  }
  return {};
}

bool validate_id_chars(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

TrackedError git_error_to_tracked(const GitError& error) {
  switch (error.kind) {
    case GitError::Kind::SpawnFailed:
      if (!g_warned_git_unavailable.exchange(true)) output::warning(kGitUnavailableWarning);
      return TrackedError::git_unavailable();
    case GitError::Kind::TimedOut: return TrackedError::git_failed("git timed out");
    case GitError::Kind::NonZeroExit: return TrackedError::git_failed(error.stderr_text);
    case GitError::Kind::Io: return TrackedError::io(error.io_error);
  }
  return TrackedError::git_unavailable();
}

common::Result<common::git::GitOutput, GitError> run_store_git(
    const std::vector<std::string>& args, const std::optional<std::string>& stdin_bytes,
    std::chrono::milliseconds timeout) {
  return common::git::run_git_with_env(args, stdin_bytes, timeout, store_env());
}

common::Result<common::git::GitOutput, GitError> run_worktree_git(
    const fs::path& worktree, const std::vector<std::string>& args,
    std::chrono::milliseconds timeout) {
  const auto admin = admin_dir_of(worktree, common::kezery::seed_path());
  if (!admin) return err(not_a_worktree(worktree));
  const fs::path lock = *admin / "index.lock";
  const bool held_before = lock_present(lock);
  auto run = run_store_git(worktree_args(worktree, *admin, args), std::nullopt, timeout);
  if (ended_by_limit(run) && !held_before && lock_present(lock)) {
    remove_lock_left_by_ended_run(lock);
  }
  return run;
}

std::optional<fs::path> worktree_admin_dir(const fs::path& worktree) {
  return admin_dir_of(worktree, common::kezery::seed_path());
}

bool worktree_record_holds(const fs::path& worktree, const fs::path& admin) {
  std::error_code ec;
  if (!fs::is_directory(worktree, ec) || !admin_names(admin, worktree)) return false;
  sweep_stale_lock(admin);
  return true;
}

common::Result<common::git::GitOutput, GitError> run_seed_git(
    const fs::path& seed, const std::vector<std::string>& args,
    const std::optional<std::string>& stdin_bytes, std::chrono::milliseconds timeout) {
  return run_store_git(seed_args(seed, args), stdin_bytes, timeout);
}

namespace {

// git opens the seed's HEAD and config the plain way: a pipe or a device in
// place of one would hold every git run of the store until its time limit.
std::optional<TrackedError> seed_file_unusable(const fs::path& seed) {
  for (const char* name : {"HEAD", "config"}) {
    std::error_code ec;
    const auto status = fs::status(seed / name, ec);
    if (fs::exists(status) && !fs::is_regular_file(status)) {
      return TrackedError::git_failed("the seed's " + std::string(name) + " at " +
                                      platform::path_utf8(seed / name) + " is not a regular file");
    }
  }
  return std::nullopt;
}

// Only a seed whose `main` resolves is ready; one left half built by an
// interrupted creation is created again over what is there.
bool seed_ready(const fs::path& seed) {
  return path_exists(seed / "HEAD") && main_state(seed) != MainState::Missing;
}

}  // namespace

common::Result<fs::path, TrackedError> ensure_seed() {
  const fs::path seed = common::kezery::seed_path();
  if (auto unusable = seed_file_unusable(seed)) return err(std::move(*unusable));
  // No prune here: a lookup of a worktree that is there needs none, and each
  // prune is a git start. The stale records of removed worktrees are pruned
  // only when they stand in the way of an add (see worktree_on_seed).
  auto existing = [&] {
    (void)tracked_migrate::migrate_legacy(true);
    return seed;
  };
  if (seed_ready(seed)) return existing();
  {
    auto lock = lock_setup(seed);
    if (!lock) return err(std::move(lock).error());
    // Another process may have made it while this one waited.
    if (seed_ready(seed)) {
      lock->release();
      return existing();
    }
    if (auto created = create_seed(seed); !created) return err(std::move(created).error());
  }
  // The migration sets up worktrees of its own, which takes the lock again.
  (void)tracked_migrate::migrate_legacy(false);
  return seed;
}

namespace {

// The worktree of a valid name on a ready seed, added when missing.
common::Result<fs::path, TrackedError> worktree_on_seed(Scope scope, std::string_view name,
                                                        const fs::path& seed) {
  const bool agent = scope == Scope::Agent;
  const fs::path worktree = agent ? common::kezery::agent_worktree_path(name)
                                  : common::kezery::project_worktree_path(name);
  // A worktree is known by its administrative folder in the seed: a folder
  // whose `.git` names no such folder is no worktree of the store, and git
  // refuses to add one over it when it holds files.
  if (auto admin = admin_dir_of(worktree, seed)) {
    sweep_stale_lock(*admin);
    return worktree;
  }
  auto setup = lock_setup(seed);
  if (!setup) return err(std::move(setup).error());
  if (admin_dir_of(worktree, seed)) return worktree;
  const std::string branch =
      agent ? common::kezery::agent_branch(name) : common::kezery::project_branch(name);
  const std::string target = agent ? "../agents/" + std::string(name)
                                   : "../projects/" + common::kezery::store_project_name(name);
  // The folder had no worktree before the add, so an index lock of the one
  // an ended add left behind was taken by that add.
  auto drop_lock_of_ended_add = [&](const common::Result<common::git::GitOutput, GitError>& run) {
    if (!ended_by_limit(run)) return;
    if (auto lock = index_lock_of(worktree, seed); lock && lock_present(*lock)) {
      remove_lock_left_by_ended_run(*lock);
    }
  };
  // An add that failed may still have made the worktree: a git past its
  // limit that the limit could not end (one the system runs outside the
  // caller's reach) goes on to finish it. The seed's record tells; a retry
  // over it would only find the folder there. A worktree that an ended add
  // left half made is taken all the same, as the next look-up would take it.
  const auto made_anyway = [&] { return admin_dir_of(worktree, seed).has_value(); };
  bool retry = false;
  auto first = run_seed_git(seed, {"worktree", "add", "-b", branch, "--", target, "main"},
                            std::nullopt, kWriteLimit);
  drop_lock_of_ended_add(first);
  auto added = add_outcome(first, worktree, "worktree add timed out", &retry);
  if (!added && made_anyway()) return worktree;
  if (added || !retry) return added;
  // The branch is there already, or a record of a removed worktree still
  // holds it: the stale records go, then the branch is checked out again.
  prune_quietly(seed);
  auto second =
      run_seed_git(seed, {"worktree", "add", "--", target, branch}, std::nullopt, kWriteLimit);
  drop_lock_of_ended_add(second);
  if (!second && made_anyway()) return worktree;
  return add_outcome(second, worktree, "worktree add (fallback) timed out", nullptr);
}

}  // namespace

common::Result<fs::path, TrackedError> ensure_worktree(Scope scope, std::string_view name) {
  // A project's folder name may break the rule of ids; its store name keeps it.
  if (!validate_id_chars(scope == Scope::Project ? common::kezery::store_project_name(name)
                                                 : name)) {
    return err(TrackedError::invalid_id(std::string(name)));
  }
  auto seed = ensure_seed();
  if (!seed) return err(std::move(seed).error());
  return worktree_on_seed(scope, name, *seed);
}

common::Result<fs::path, TrackedError> SeedOnce::ensure_agent_worktree(std::string_view id) {
  if (!validate_id_chars(id)) return err(TrackedError::invalid_id(std::string(id)));
  if (!seed_) seed_ = ensure_seed();
  if (!*seed_) return err(seed_->error());
  return worktree_on_seed(Scope::Agent, id, **seed_);
}

common::Result<fs::path, TrackedError> ensure_agent_worktree(std::string_view id) {
  return ensure_worktree(Scope::Agent, id);
}

common::Result<fs::path, TrackedError> ensure_project_worktree(std::string_view name) {
  return ensure_worktree(Scope::Project, name);
}

std::string cap_short_50(std::string_view text) {
  return common::git::cap_first_line(text, kSummaryLimit);
}

std::string compose_commit_subject(std::string_view kind, std::string_view agent,
                                   std::string_view source, std::string_view body) {
  std::string subject = std::string(kind) + ": " + std::string(agent) + " " + std::string(source);
  std::string summary = cap_short_50(body);
  if (!summary.empty()) subject += std::string(kSubjectDash) + summary;
  return subject;
}

common::Status<TrackedError> commit_payload(const fs::path& worktree,
                                            const std::vector<std::string>& files,
                                            std::string_view subject, TrailerScope scope,
                                            std::chrono::milliseconds time_limit) {
  for (const auto& file : files) {
    auto run = run_worktree_git(worktree, {"add", "--", file}, time_limit);
    if (!run) return err(git_error_to_tracked(run.error()));
  }
  std::string message(subject);
  std::string trailers = common::git::commit_trailers(common::git::stamp(time_limit), scope);
  if (!trailers.empty()) message += "\n\n" + trailers;
  auto run = run_worktree_git(worktree,
                              {"-c", identity_name(), "-c", identity_email(), "commit",
                               "--allow-empty-message", "-m", message},
                              time_limit);
  if (!run) return err(git_error_to_tracked(run.error()));
  return Unit{};
}

common::Status<TrackedError> commit_agent_payload(std::string_view agent_id,
                                                  const std::vector<std::string>& files,
                                                  std::string_view subject) {
  return commit_agent_payload_with_timeout(agent_id, files, subject, kWriteLimit);
}

common::Status<TrackedError> commit_agent_payload_with_timeout(
    std::string_view agent_id, const std::vector<std::string>& files, std::string_view subject,
    std::chrono::milliseconds time_limit) {
  auto worktree = ensure_agent_worktree(agent_id);
  if (!worktree) return err(std::move(worktree).error());
  return commit_payload(*worktree, files, subject, TrailerScope::Agent, time_limit);
}

common::Status<TrackedError> commit_project_payload(std::string_view project,
                                                    const std::vector<std::string>& files,
                                                    std::string_view subject) {
  auto worktree = ensure_project_worktree(project);
  if (!worktree) return err(std::move(worktree).error());
  return commit_payload(*worktree, files, subject, TrailerScope::Project, kWriteLimit);
}

std::optional<std::string> committed_file_bytes(const fs::path& worktree, std::string_view file,
                                                std::chrono::milliseconds time_limit) {
  const auto admin = admin_dir_of(worktree, common::kezery::seed_path());
  if (!admin) return std::nullopt;
  // Not through run_store_git: its output comes back trimmed, and the bytes
  // are wanted as they are.
  platform::SpawnRequest request;
  request.program = "git";
  request.args = worktree_args(worktree, *admin, {"cat-file", "blob", "HEAD:" + std::string(file)});
  request.env = store_env();
  request.stderr_mode = platform::OutputMode::Discard;
  request.time_limit = time_limit;
  auto run = platform::run_captured(request);
  if (!run || run->timed_out || !run->status.success()) return std::nullopt;
  return std::move(run->out);
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

common::Result<std::string, std::error_code> read_file_bytes(const fs::path& path) {
  return common::text_file::read_bytes(path, common::text_file::FileKind::StoreGitFile);
}

}  // namespace common::tracked
