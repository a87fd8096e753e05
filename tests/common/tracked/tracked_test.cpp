#include "common/tracked/tracked.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/tracked/tracked_status.hpp"
#include "platform/path_text.hpp"
#include "support/forked.hpp"
#include "support/tracked_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace tr = common::tracked;
namespace kz = common::kezery;
using namespace std::chrono_literals;
using common::git::GitError;
using tr::TrackedError;

const std::string kUnavailableLine =
    "WARNING: git unavailable \u2014 tracked-dir not versioned (commune/signoff still functional)\n";

class TrackedStore : public testenv::TrackedHome {
 protected:
  std::vector<std::string> admin_names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(seed() / "worktrees")) {
      names.push_back(platform::file_name_utf8(e.path()));
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

std::string regex_quote(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

TEST(TrackedIds, CharacterRule) {
  for (std::string ok : std::vector<std::string>{"alpha", "a1", "claude_skill_kez", "X-Y-Z-9",
                                                 "agent_007", "-x", std::string(200, 'a')}) {
    EXPECT_TRUE(tr::validate_id_chars(ok)) << ok;
  }
  for (std::string bad : {"", "a/b", "a\\b", "a.b", "a b", "a;b", "a|b", "a$b", "a`b", "..",
                          "../etc", "\xc3\xa9t\xc3\xa9"}) {
    EXPECT_FALSE(tr::validate_id_chars(bad)) << bad;
  }
}

TEST(TrackedErrors, DisplayAndDebugTexts) {
  const std::vector<std::pair<TrackedError, std::string>> cases = {
      {TrackedError::git_unavailable(), "git unavailable \u2014 tracked-dir not versioned"},
      {TrackedError::git_failed("git timed out"), "git failed: git timed out"},
      {TrackedError::io(std::make_error_code(std::errc::permission_denied)),
       "io error: Permission denied"},
      {TrackedError::invalid_id("../etc"), R"(invalid id: "../etc" (must match [A-Za-z0-9_-]+))"},
      {TrackedError::invalid_id(std::string("a\"b\\c\td\r\n\0e\x01\x7f\xc2\x85", 15)),
       R"(invalid id: "a\"b\\c\td\r\n\0e\u{1}\u{7f}\u{85}" (must match [A-Za-z0-9_-]+))"},
      {TrackedError::worktree_failed("fatal: x\n"), "worktree add failed: fatal: x\n"},
      {TrackedError::invalid_trigger("gibberish"),
       R"(invalid trigger: "gibberish" (must be one of boot|pulse|commune|signoff))"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
  EXPECT_EQ(TrackedError::invalid_id("../etc").debug(), R"(InvalidId("../etc"))");
  EXPECT_EQ(TrackedError::git_unavailable().debug(), "GitUnavailable");
  EXPECT_EQ(tr::scope_name(tr::Scope::Project), "Project");
}

TEST(TrackedErrors, GitFailuresMapOntoTheStoreError) {
  EXPECT_EQ(tr::git_error_to_tracked(GitError::timed_out()), TrackedError::git_failed("git timed out"));
  // Git's own text, exactly as it wrote it.
  EXPECT_EQ(tr::git_error_to_tracked(GitError::non_zero_exit("  fatal: no\n")),
            TrackedError::git_failed("  fatal: no\n"));
  auto io = std::make_error_code(std::errc::broken_pipe);
  EXPECT_EQ(tr::git_error_to_tracked(GitError::io(io)), TrackedError::io(io));
}

TEST(TrackedSubjects, CapShort50) {
  const std::string four_byte = "\xf0\x9f\x98\x80";
  std::string sixty_emoji;
  for (int i = 0; i < 60; ++i) sixty_emoji += four_byte;
  std::string fifty_emoji;
  for (int i = 0; i < 50; ++i) fifty_emoji += four_byte;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"   ", ""},
      {"\n\n", ""},
      {"short body", "short body"},
      {"  first line \r\nsecond", "first line"},
      {std::string(50, 'a'), std::string(50, 'a')},
      {std::string(60, 'a'), std::string(50, 'a') + "\u2026"},
      {sixty_emoji, fifty_emoji + "\u2026"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tr::cap_short_50(in), out) << in;
}

TEST(TrackedSubjects, ComposeCommitSubject) {
  EXPECT_EQ(tr::compose_commit_subject("commune", "alpha", "echo", "hello world"),
            "commune: alpha echo \u2014 hello world");
  EXPECT_EQ(tr::compose_commit_subject("commune", "alpha", "echo", "first\nsecond"),
            "commune: alpha echo \u2014 first");
  EXPECT_EQ(tr::compose_commit_subject("commune", "alpha", "echo", ""), "commune: alpha echo");
  EXPECT_EQ(tr::compose_commit_subject("signoff", "alpha", "init_signoff", "   \n  "),
            "signoff: alpha init_signoff");
  auto long_subject = tr::compose_commit_subject("echo", "alpha", "echo", std::string(60, 'a'));
  EXPECT_EQ(long_subject, "echo: alpha echo \u2014 " + std::string(50, 'a') + "\u2026");
  for (std::string kind :
       {"commune", "signoff", "echo", "context-save", "amend-signoff", "sessions", "migrate"}) {
    EXPECT_EQ(tr::compose_commit_subject(kind, "alpha", "echo", "ok"), kind + ": alpha echo \u2014 ok");
  }
}

TEST_F(TrackedStore, FreshSeedHasOneBootstrapCommitOnMain) {
  auto first = tr::ensure_seed();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, seed());
  EXPECT_EQ(git(seed(), {"symbolic-ref", "HEAD"}), "refs/heads/main");
  EXPECT_EQ(git(seed(), {"rev-list", "--all", "--count"}), "1");
  EXPECT_EQ(git(seed(), {"log", "-1", "--format=%s|%an|%ae|%cn|%ce|%P"}),
            "init: tracked seed|zut-bootstrap|zut-bootstrap@zut.invalid|zut-bootstrap|"
            "zut-bootstrap@zut.invalid|");
  EXPECT_EQ(git(seed(), {"log", "-1", "--format=%T"}), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
  EXPECT_EQ(git(seed(), {"config", "--get", "gc.worktreePruneExpire"}), "never");
  EXPECT_EQ(git(seed(), {"config", "--get", "core.autocrlf"}), "false");
  EXPECT_EQ(git(seed(), {"config", "--get", "core.eol"}), "lf");
  const std::string head = git(seed(), {"rev-parse", "HEAD"});

  auto second = tr::ensure_seed();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(git(seed(), {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(git(seed(), {"rev-list", "--all", "--count"}), "1");
  EXPECT_FALSE(fs::exists(root() / "agents"));
}

TEST_F(TrackedStore, AgentAndProjectOfOneNameGetWorktreesOfTheirOwn) {
  auto agent = tr::ensure_agent_worktree("alpha");
  ASSERT_TRUE(agent) << agent.error().message();
  auto project = tr::ensure_project_worktree("alpha");
  ASSERT_TRUE(project) << project.error().message();
  EXPECT_EQ(*agent, kz::agent_worktree_path("alpha"));
  EXPECT_EQ(*project, kz::project_worktree_path("alpha"));
  EXPECT_EQ(*project, root() / "projects" / "alpha");
  EXPECT_TRUE(fs::is_regular_file(*agent / ".git"));
  EXPECT_TRUE(fs::is_regular_file(*project / ".git"));
  EXPECT_EQ(git(*agent, {"symbolic-ref", "HEAD"}), "refs/heads/a-alpha");
  EXPECT_EQ(git(*project, {"symbolic-ref", "HEAD"}), "refs/heads/p-alpha");
  EXPECT_EQ(admin_names(), (std::vector<std::string>{"alpha", "alpha1"}));

  // Again: nothing changes.
  EXPECT_EQ(tr::ensure_agent_worktree("alpha").value_or(fs::path()), *agent);
  EXPECT_EQ(tr::ensure_project_worktree("alpha").value_or(fs::path()), *project);
  EXPECT_EQ(admin_names(), (std::vector<std::string>{"alpha", "alpha1"}));

  // A name that git could read as an option is still just a name.
  auto dash = tr::ensure_agent_worktree("-x");
  ASSERT_TRUE(dash) << dash.error().message();
  EXPECT_EQ(git(*dash, {"symbolic-ref", "HEAD"}), "refs/heads/a--x");
}

TEST_F(TrackedStore, ADeletedWorktreeFolderIsCheckedOutAgain) {
  auto wt = tr::ensure_agent_worktree("alpha");
  ASSERT_TRUE(wt);
  write(*wt / "live_context.md", "kept\n");
  ASSERT_TRUE(tr::commit_agent_payload("alpha", {"live_context.md"}, "commune: alpha live_context"));
  fs::remove_all(*wt);

  auto again = tr::ensure_agent_worktree("alpha");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *wt);
  EXPECT_TRUE(fs::exists(*wt / ".git"));
  EXPECT_EQ(testenv::read_text(*wt / "live_context.md"), "kept\n");
  EXPECT_EQ(admin_names(), (std::vector<std::string>{"alpha"}));
}

// A lookup of a worktree that is there starts no git (no prune): it finds
// one that another process set up, through the seed's records alone. Only a
// worktree whose folder was removed costs git runs, its stale record pruned
// so that its branch can be checked out again.
TEST_F(TrackedStore, ALookupStartsNoGitAndFindsAWorktreeAnotherProcessMade) {
  ASSERT_TRUE(tr::ensure_seed());
  EXPECT_EQ(testenv::run_forked(1, [](int) { return tr::ensure_agent_worktree("alpha") ? 0 : 1; }),
            std::vector<int>{0});
  // A gc packs the refs: `main` is then read from the packed refs.
  git(seed(), {"pack-refs", "--all"});
  ASSERT_FALSE(fs::exists(seed() / "refs" / "heads" / "main"));
  const fs::path runs = tmp_.path() / "git-runs";
  auto path = fake_git("append " + testenv::answer_word(platform::path_utf8(runs)) + " {args}\n" +
                       testenv::hand_over());
  auto found = tr::ensure_agent_worktree("alpha");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, kz::agent_worktree_path("alpha"));
  tr::SeedOnce seed_once;
  EXPECT_TRUE(seed_once.ensure_agent_worktree("alpha"));
  EXPECT_TRUE(tr::ensure_seed());
  EXPECT_FALSE(fs::exists(runs)) << testenv::read_text(runs);

  fs::remove_all(*found);
  auto again = tr::ensure_agent_worktree("alpha");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(fs::exists(*again / ".git"));
  EXPECT_NE(testenv::read_text(runs).find("worktree prune"), std::string::npos);
  EXPECT_EQ(admin_names(), (std::vector<std::string>{"alpha"}));
}

TEST_F(TrackedStore, APlainFolderWithFilesIsNotTurnedIntoAWorktree) {
  write(root() / "projects" / "heron" / "notes.txt", "mine");
  auto r = tr::ensure_project_worktree("heron");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TrackedError::Kind::WorktreeFailed);
  EXPECT_NE(r.error().text.find("already exists"), std::string::npos) << r.error().text;
  EXPECT_EQ(testenv::read_text(root() / "projects" / "heron" / "notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(root() / "projects" / "heron" / ".git"));
}

// Agent ids must keep the rule; a project's folder name is mapped to a store
// name that keeps it, so only an empty one is refused.
TEST_F(TrackedStore, InvalidNamesCreateNothing) {
  for (auto [scope, name] :
       std::vector<std::pair<tr::Scope, std::string>>{{tr::Scope::Agent, "../etc"},
                                                      {tr::Scope::Agent, ""},
                                                      {tr::Scope::Agent, "a.b"},
                                                      {tr::Scope::Project, ""}}) {
    auto r = tr::ensure_worktree(scope, name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TrackedError::invalid_id(name));
  }
  EXPECT_FALSE(fs::exists(root() / "seed"));
  EXPECT_FALSE(fs::exists(root() / "agents"));
  EXPECT_FALSE(fs::exists(root() / "projects"));
}

// A creation stopped after `init --bare` leaves HEAD but no `main`.
TEST_F(TrackedStore, AHalfBuiltSeedIsFinishedByTheNextCall) {
  fs::create_directories(seed());
  ASSERT_TRUE(git_ok(root(), {"init", "-q", "--bare", platform::path_utf8(seed())}));
  ASSERT_TRUE(fs::exists(seed() / "HEAD"));

  auto wt = tr::ensure_agent_worktree("alpha");
  ASSERT_TRUE(wt) << wt.error().message();
  EXPECT_EQ(git(seed(), {"symbolic-ref", "HEAD"}), "refs/heads/main");
  EXPECT_EQ(git(seed(), {"log", "-1", "--format=%s", "main"}), "init: tracked seed");
  EXPECT_EQ(git(seed(), {"config", "--get", "core.eol"}), "lf");
  EXPECT_EQ(commit_count(*wt), 1);
}

TEST_F(TrackedStore, OnlyAStaleEmptyLockOfThatWorktreeIsRemoved) {
  ASSERT_TRUE(tr::ensure_agent_worktree("alpha"));
  ASSERT_TRUE(tr::ensure_project_worktree("alpha"));
  // The project's administrative folder is "alpha1": the agent's call must
  // not touch its lock, the project's call must.
  const fs::path project_lock = seed() / "worktrees" / "alpha1" / "index.lock";
  const fs::path agent_lock = seed() / "worktrees" / "alpha" / "index.lock";
  auto age = [](const fs::path& p, std::chrono::seconds ago) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - ago);
  };
  write(project_lock, "");
  age(project_lock, 120s);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(tr::ensure_agent_worktree("alpha"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(fs::exists(project_lock));

  testing::internal::CaptureStderr();
  ASSERT_TRUE(tr::ensure_project_worktree("alpha"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tracked: removed stale index.lock at " + kz::to_forward_slash(project_lock) +
                " (>60s old, 0 bytes)\n");
  EXPECT_FALSE(fs::exists(project_lock));

  struct Case {
    std::string content;
    std::chrono::seconds age;
    const char* label;
  };
  // Ages are set a little before the sweep looks (a loaded machine takes
  // seconds over the prunes in between), so none sits right at the minute.
  for (const auto& c : std::vector<Case>{{"x", 120s, "one byte"},
                                         {"", 30s, "young"},
                                         {"", 45s, "under a minute"},
                                         {"", -120s, "from the future"}}) {
    write(agent_lock, c.content);
    age(agent_lock, c.age);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(tr::ensure_agent_worktree("alpha"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.label;
    EXPECT_TRUE(fs::exists(agent_lock)) << c.label;
  }
}

// The warning is once per process, so it is watched in a fresh one.
TEST_F(TrackedStore, WithoutGitAFreshHomeFailsAndWarnsOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto path = no_git();
        auto seed_result = tr::ensure_seed();
        auto agent = tr::ensure_agent_worktree("alpha");
        auto again = tr::ensure_agent_worktree("alpha");
        bool ok = !seed_result && seed_result.error() == TrackedError::git_unavailable() && !agent &&
                  agent.error() == TrackedError::git_unavailable() && !again &&
                  fs::is_directory(seed()) && fs::is_empty(seed()) && !fs::exists(root() / "agents");
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^" + regex_quote(kUnavailableLine) + "$");
}

TEST_F(TrackedStore, WithoutGitAPresentWorktreeIsStillReturnedWithTheWarning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto wt = tr::ensure_agent_worktree("alpha");
  ASSERT_TRUE(wt);
  EXPECT_EXIT(
      {
        auto path = no_git();
        auto first = tr::ensure_agent_worktree("alpha");
        auto second = tr::ensure_agent_worktree("alpha");
        auto missing = tr::ensure_agent_worktree("beta");
        bool ok = first && *first == *wt && second && !missing &&
                  missing.error() == TrackedError::git_unavailable();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^" + regex_quote(kUnavailableLine) + "$");
}

TEST_F(TrackedStore, AGitThatHangsIsEndedAfterTheLimit) {
  auto wt = tr::ensure_agent_worktree("alpha");
  ASSERT_TRUE(wt);
  write(*wt / "live_context.md", "x\n");
  // Prunes answer at once, everything else hangs far past the limit.
  auto path = fake_git("if-arg prune exit 0\nsleep-ms 600000\n");
  auto started = std::chrono::steady_clock::now();
  auto r = tr::commit_agent_payload_with_timeout("alpha", {"live_context.md"},
                                                 "commune: alpha live_context", 1s);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TrackedError::git_failed("git timed out"));
  EXPECT_LT(took, std::chrono::milliseconds(testenv::kHangMs));
}

// A git ended by the limit while it holds the worktree's index lock would
// leave the lock, and every later commit there would fail until the stale
// sweep took it a minute later. The lock that the ended run took goes with
// it; one that was there before the run is another writer's and stays.
TEST_F(TrackedStore, AGitEndedByTheLimitLeavesNoIndexLockBehind) {
  auto wt = tr::ensure_agent_worktree("alpha");
  ASSERT_TRUE(wt);
  write(*wt / "live_context.md", "x\n");
  const fs::path lock = seed() / "worktrees" / "alpha" / "index.lock";
  const fs::path took_it = tmp_.path() / "fake-took-the-lock";
  for (bool held_before : {false, true}) {
    SCOPED_TRACE(held_before ? "held before" : "taken by the run");
    fs::remove(took_it);
    if (held_before) write(lock, "");
    {
      // `add` takes the lock when it is free, as git does, and hangs either way.
      const std::string lock_word = testenv::answer_word(platform::path_utf8(lock));
      auto path =
          fake_git("if-arg add if-missing " + lock_word + " touch " +
                   testenv::answer_word(platform::path_utf8(took_it)) + "\nif-arg add touch " +
                   lock_word + "\nif-arg add sleep-ms 600000\n" + testenv::hand_over());
      auto r = tr::commit_payload(*wt, {"live_context.md"}, "commune: alpha live_context",
                                  tr::TrailerScope::Agent,
                                  std::chrono::milliseconds(testenv::kLimitToReachMs));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), TrackedError::git_failed("git timed out"));
    }
    if (held_before) {
      EXPECT_TRUE(fs::exists(lock));
      fs::remove(lock);
      continue;
    }
    ASSERT_TRUE(fs::exists(took_it)) << "the fake git never took the lock";
    EXPECT_FALSE(fs::exists(lock));
    // The next commit goes through at once.
    auto next = tr::commit_agent_payload("alpha", {"live_context.md"}, "commune: alpha again");
    EXPECT_TRUE(next) << next.error().message();
  }
  EXPECT_EQ(last_subject(*wt), "commune: alpha again");
}

// A worktree add that fails after it made the worktree (as a git past its
// limit that the limit could not end finishes it) gives that worktree: no
// second add runs into the folder it left, and the worktree takes commits.
TEST_F(TrackedStore, AnAddThatFailedYetMadeTheWorktreeGivesIt) {
  ASSERT_TRUE(tr::ensure_seed());
  const fs::path adds = tmp_.path() / "adds";
  {
    // The add goes through, then says it failed, as one ended past its
    // limit would.
    const std::string add = "if-arg worktree if-arg add ";
    auto path = fake_git(add + "append " + testenv::answer_word(platform::path_utf8(adds)) +
                         " x\n" + testenv::pass_on(add) + add + "err error: ended\n" + add +
                         "exit 128\n" + testenv::hand_over());
    auto wt = tr::ensure_agent_worktree("alpha");
    ASSERT_TRUE(wt) << wt.error().message();
    EXPECT_EQ(*wt, kz::agent_worktree_path("alpha"));
  }
  EXPECT_EQ(testenv::read_text(adds), "x\n");
  write(kz::agent_worktree_path("alpha") / "live_context.md", "x\n");
  auto committed = tr::commit_agent_payload("alpha", {"live_context.md"}, "commune: alpha");
  EXPECT_TRUE(committed) << committed.error().message();
  EXPECT_EQ(last_subject(kz::agent_worktree_path("alpha")), "commune: alpha");
}

// Commits and the worktree set-up before them wait on no hook: a git that
// takes longer than a quick query may (a loaded machine) still commits, and
// the stamp it carries is whole.
TEST_F(TrackedStore, ASlowGitStillCommitsWithTheWholeStamp) {
  ASSERT_TRUE(tr::ensure_agent_worktree("alpha"));
  auto path = fake_git("sleep-ms 600\n" + testenv::hand_over());
  const fs::path wt = kz::agent_worktree_path("alpha");
  write(wt / "live_context.md", "slow\n");
  auto r = tr::commit_agent_payload("alpha", {"live_context.md"}, "commune: alpha slow");
  ASSERT_TRUE(r) << r.error().message();
  const std::string message = git(wt, {"log", "-1", "--format=%B"});
  EXPECT_EQ(message, "commune: alpha slow\n\nMachine: " + machine_ +
                         "\nProject: workproj\nBranch: main\n"
                         "Head-SHA: " +
                         git(work_, {"rev-parse", "HEAD"}) + "\nHead-Subject: " + kWorkSubject);
}

TEST_F(TrackedStore, AgentCommitsCarrySubjectIdentityAndTrailers) {
  auto wt = tr::ensure_agent_worktree("alpha");
  ASSERT_TRUE(wt);
  write(*wt / "live_context.md", "hello world\n");
  write(*wt / "memformat.xml", "<m/>\n");
  const std::string subject = tr::compose_commit_subject("commune", "alpha", "echo", "hello world");
  auto r = tr::commit_agent_payload("alpha", {"live_context.md", "memformat.xml"}, subject);
  ASSERT_TRUE(r) << r.error().message();

  // The trailers stamp the writer's folder.
  EXPECT_EQ(git(*wt, {"log", "-1", "--format=%B"}),
            subject + "\n\nMachine: " + machine_ + "\nProject: workproj\nBranch: main\nHead-SHA: " +
                git(work_, {"rev-parse", "HEAD"}) + "\nHead-Subject: " + kWorkSubject);
  EXPECT_EQ(git(*wt, {"log", "-1", "--format=%an|%ae|%cn|%ce"}),
            "zut-bootstrap|zut-bootstrap@zut.invalid|zut-bootstrap|zut-bootstrap@zut.invalid");
  EXPECT_EQ(git(*wt, {"show", "--name-only", "--format=", "HEAD"}), "live_context.md\nmemformat.xml");
  EXPECT_EQ(commit_count(*wt), 2);

  // Unchanged files: git refuses, nothing is added.
  auto unchanged = tr::commit_agent_payload("alpha", {"live_context.md"}, subject);
  ASSERT_FALSE(unchanged);
  EXPECT_EQ(unchanged.error().kind, TrackedError::Kind::GitFailed);
  EXPECT_EQ(commit_count(*wt), 2);

  // A missing file fails its add.
  auto missing = tr::commit_agent_payload("alpha", {"nope.md"}, subject);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("nope.md"), std::string::npos) << missing.error().text;

  // A file name that looks like an option ("-n" is add's dry run) is staged.
  write(*wt / "-n", "dash\n");
  ASSERT_TRUE(tr::commit_agent_payload("alpha", {"-n"}, "commune: alpha dash"));
  EXPECT_EQ(git(*wt, {"show", "--name-only", "--format=", "HEAD"}), "-n");
}

// A home whose path is not ASCII: each commit finds its worktree's record in
// the seed by the path git wrote there, read back as UTF-8.
TEST_F(TrackedStore, AHomeOfNonAsciiNamesFindsItsWorktreeRecords) {
  const fs::path home =
      tmp_.path() / platform::path_from_utf8("h\xC3\xB4me \xE6\x97\xA5\xE6\x9C\xAC");
  testenv::ScopedEnv zut_home{"ZUT_HOME", platform::path_utf8(home)};
  auto wt = tr::ensure_agent_worktree("alpha");
  ASSERT_TRUE(wt) << wt.error().message();
  write(*wt / "live_context.md", "hello\n");
  auto r = tr::commit_agent_payload("alpha", {"live_context.md"}, "commune: alpha live_context");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(commit_count(*wt), 2);
  EXPECT_EQ(tr::worktree_admin_dir(*wt).value_or(fs::path()), seed() / "worktrees" / "alpha");
  EXPECT_EQ(seed().parent_path().parent_path().parent_path(), home);
}

TEST_F(TrackedStore, ProjectCommitsCreateTheWorktreeAndOmitTheProjectTrailer) {
  const fs::path wt = kz::project_worktree_path("heron");
  // The first commit makes the worktree (the file named is not there yet).
  auto first = tr::commit_project_payload("heron", {"alpha.md"}, "commune: alpha project_context");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, TrackedError::Kind::GitFailed);
  EXPECT_TRUE(fs::exists(wt / ".git"));
  write(wt / "alpha.md", "from alpha\n");
  ASSERT_TRUE(tr::commit_project_payload("heron", {"alpha.md"}, "commune: alpha project_context"));
  write(wt / "beta.md", "from beta\n");
  ASSERT_TRUE(tr::commit_project_payload("heron", {"beta.md"}, "commune: beta project_context"));

  EXPECT_EQ(git(wt, {"symbolic-ref", "HEAD"}), "refs/heads/p-heron");
  EXPECT_EQ(git(wt, {"log", "-2", "--format=%s"}),
            "commune: beta project_context\ncommune: alpha project_context");
  const std::string message = git(wt, {"log", "-1", "--format=%B"});
  EXPECT_NE(message.find("\n\nMachine: " + machine_), std::string::npos) << message;
  EXPECT_EQ(message.find("Project: "), std::string::npos) << message;

  // An existing empty folder becomes the worktree.
  fs::create_directories(kz::project_worktree_path("wren"));
  ASSERT_TRUE(tr::ensure_project_worktree("wren"));
  EXPECT_TRUE(fs::exists(kz::project_worktree_path("wren") / ".git"));
}

// Signing, hooks and an identity from the environment would each break or
// change tracked commits if they reached the store's git runs.
TEST_F(TrackedStore, AHostileGitConfigurationDoesNotReachTheStore) {
  const fs::path hooks = tmp_.path() / "hooks";
  fs::create_directories(hooks);
  testenv::write_script(hooks / "pre-commit", "#!/bin/sh\necho hook ran >&2\nexit 1\n");
  testenv::write_script(hooks / "post-checkout", "#!/bin/sh\nexit 1\n");
  testenv::write_script(tmp_.path() / "failing-gpg", "#!/bin/sh\nexit 1\n");
  write(tmp_.path() / "gitconfig",
        "[commit]\n\tgpgsign = true\n[gpg]\n\tprogram = " +
            platform::path_utf8(tmp_.path() / "failing-gpg") +
            "\n[core]\n\thooksPath = " + platform::path_utf8(hooks) +
            "\n[user]\n\tname = Someone\n\temail = someone@example.invalid\n");
  // The configuration does break an ordinary commit.
  const fs::path scratch = tmp_.path() / "scratch";
  fs::create_directories(scratch);
  ASSERT_TRUE(git_ok(scratch, {"init", "-q"}));
  write(scratch / "f", "x");
  ASSERT_TRUE(git_ok(scratch, {"add", "f"}));
  EXPECT_FALSE(git_ok(scratch, {"commit", "-q", "-m", "x"}));

  {
    testenv::ScopedEnv author("GIT_AUTHOR_NAME", "Intruder");
    testenv::ScopedEnv committer("GIT_COMMITTER_EMAIL", "intruder@example.invalid");
    testenv::ScopedEnv git_dir("GIT_DIR", platform::path_utf8(scratch / ".git"));
    auto wt = tr::ensure_agent_worktree("alpha");
    ASSERT_TRUE(wt) << wt.error().message();
    write(*wt / "live_context.md", "signed?\n");
    auto r = tr::commit_agent_payload("alpha", {"live_context.md"}, "commune: alpha live_context");
    ASSERT_TRUE(r) << r.error().message();
  }
  const fs::path wt = kz::agent_worktree_path("alpha");
  EXPECT_EQ(git(wt, {"log", "-1", "--format=%s|%an|%ce|%G?"}),
            "commune: alpha live_context|zut-bootstrap|zut-bootstrap@zut.invalid|N");
  EXPECT_FALSE(git_ok(scratch, {"rev-parse", "--verify", "-q", "HEAD"}));
}

// Every way a repository's configuration makes git run a program, each one
// leaving a marker named after it, with attributes that call the filter and
// diff drivers for every file.
class PlantedStore : public TrackedStore {
 protected:
  fs::path marks_ = tmp_.path() / "marks";
  fs::path tools_ = tmp_.path() / "tools";

  std::string tool(const std::string& kind) {
    fs::create_directories(marks_);
    fs::create_directories(tools_);
    const fs::path script = tools_ / kind;
    testenv::write_script(script,
                          "#!/bin/sh\ntouch '" + platform::path_utf8(marks_ / kind) + "'\ncat\n");
    return platform::path_utf8(script);
  }
  std::string planted_config() {
    return "[core]\n\tfsmonitor = " + tool("fsmonitor") + "\n\tsshCommand = " + tool("ssh") +
           "\n\thooksPath = " + platform::path_utf8(tools_ / "hooks") +
           "\n[filter \"x\"]\n\tclean = " + tool("clean") + "\n\tsmudge = " + tool("smudge") +
           "\n[diff \"x\"]\n\ttextconv = " + tool("textconv") +
           "\n[gpg]\n\tprogram = " + tool("gpg") +
           "\n[commit]\n\tgpgSign = true\n[log]\n\tshowSignature = true\n";
  }
  // A repository of the planter's own, configured to run every tool.
  fs::path planted_repository() {
    const fs::path repo = tmp_.path() / "planted";
    fs::create_directories(repo);
    EXPECT_TRUE(git_ok(repo, {"init", "-q"}));
    write(repo / ".git" / "config", planted_config());
    fs::create_directories(tools_ / "hooks");
    for (const char* hook : {"pre-commit", "post-commit", "post-index-change"}) {
      testenv::write_script(tools_ / "hooks" / hook,
                            "#!/bin/sh\ntouch '" + platform::path_utf8(marks_ / hook) + "'\n");
    }
    return repo / ".git";
  }
  std::vector<std::string> marks() {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(marks_, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(platform::file_name_utf8(it->path()));
    }
    return names;
  }
};

// What the worktree's editor can write there: its `.git` file, rewritten to
// name a repository configured to run programs, and attributes that call
// them. Every git run of the store keeps to the seed's record of the
// worktree: the commit lands on the agent's branch, the status report and
// the committed bytes come from there, and no planted program runs.
TEST_F(PlantedStore, ARewrittenGitFileInAWorktreeIsNotFollowed) {
  auto wt = tr::ensure_agent_worktree("alpha");
  ASSERT_TRUE(wt) << wt.error().message();
  const fs::path planted = planted_repository();
  // Shown to work: git that follows the file runs the planted programs.
  write(*wt / ".git", "gitdir: " + platform::path_utf8(planted) + "\n");
  write(*wt / ".gitattributes", "* filter=x diff=x\n");
  write(*wt / "live_context.md", "kept\n");
  const fs::path probe = tmp_.path() / "probe";
  fs::create_directories(probe);
  write(probe / ".git", "gitdir: " + platform::path_utf8(planted) + "\n");
  write(probe / "f", "x\n");
  (void)git_ok(probe, {"add", "f"});
  EXPECT_FALSE(marks().empty());
  fs::remove_all(marks_);

  auto again = tr::ensure_agent_worktree("alpha");
  ASSERT_TRUE(again) << again.error().message();
  auto r = tr::commit_agent_payload("alpha", {"live_context.md"}, "commune: alpha live_context");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(tr::committed_file_bytes(*wt, "live_context.md", 60s), "kept\n");
  auto status = common::tracked_status::doctor_status(60s);
  EXPECT_TRUE(status.failures.empty()) << status.failures.front();
  EXPECT_EQ(marks(), std::vector<std::string>{});
  EXPECT_EQ(git(seed(), {"log", "-1", "--format=%s", "a-alpha"}), "commune: alpha live_context");
  EXPECT_EQ(git(seed(), {"show", "a-alpha:live_context.md"}), "kept");
  EXPECT_FALSE(git_ok(planted.parent_path(), {"rev-parse", "--verify", "-q", "HEAD"}));
}

// A folder whose `.git` names a repository the seed has no record of is no
// worktree of the store: it is refused as one, and nothing of it is run.
TEST_F(PlantedStore, AFolderTheSeedHasNoRecordOfIsNoWorktree) {
  ASSERT_TRUE(tr::ensure_seed());
  const fs::path planted = planted_repository();
  const fs::path ghost = kz::agent_worktree_path("ghost");
  write(ghost / ".git", "gitdir: " + platform::path_utf8(planted) + "\n");
  write(ghost / ".gitattributes", "* filter=x diff=x\n");
  write(ghost / "live_context.md", "x\n");
  auto wt = tr::ensure_agent_worktree("ghost");
  ASSERT_FALSE(wt);
  EXPECT_EQ(wt.error().kind, TrackedError::Kind::WorktreeFailed) << wt.error().message();
  auto r = tr::commit_payload(ghost, {"live_context.md"}, "commune: ghost", tr::TrailerScope::Agent,
                              60s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "git failed: not a worktree of the tracked store: " + kz::to_forward_slash(ghost));
  EXPECT_EQ(tr::committed_file_bytes(ghost, "live_context.md", 60s), std::nullopt);
  EXPECT_EQ(marks(), std::vector<std::string>{});
  EXPECT_FALSE(git_ok(planted.parent_path(), {"rev-parse", "--verify", "-q", "HEAD"}));
}

// Processes that set up one fresh store at the same moment (a wrapper's first
// save racing the start's seal) all get their worktrees: one makes the seed
// and each worktree, the others find them made.
TEST_F(TrackedStore, ProcessesSettingUpAFreshStoreTogetherAllSucceed) {
  constexpr int kProcesses = 8;
  // All of them start at one moment, each with a cold seed in view.
  const auto start = std::chrono::steady_clock::now() + 300ms;
  auto statuses = testenv::run_forked(kProcesses, [&](int i) {
    std::this_thread::sleep_until(start);
    auto agent = tr::ensure_agent_worktree("alpha");
    auto project = tr::ensure_project_worktree(i % 2 ? "demo" : "other");
    if (!agent) std::fprintf(stderr, "agent: %s\n", agent.error().message().c_str());
    if (!project) std::fprintf(stderr, "project: %s\n", project.error().message().c_str());
    return agent && project ? 0 : 1;
  });
  EXPECT_EQ(statuses, std::vector<int>(kProcesses, 0));
  EXPECT_EQ(admin_names(), (std::vector<std::string>{"alpha", "demo", "other"}));
  EXPECT_EQ(commit_count(seed(), "main"), 1);
  EXPECT_EQ(git(seed(), {"config", "core.eol"}), "lf");
}

}  // namespace
