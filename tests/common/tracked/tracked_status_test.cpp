/*
 * Checks what is read from git's worktree records: first the text parsers alone, on literal input,
 * then the status report on stores set up through the tracked store's own calls. Files, commits
 * and folders change between one report and the next. Fake gits that hang or fail show that an
 * unanswered query is told apart from a result.
 */
#include "common/tracked/tracked_status.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/path_text.hpp"
#include "support/tracked_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace tr = common::tracked;
namespace kz = common::kezery;
using common::tracked_status::RawWorktreeEntry;
using common::tracked_status::WorktreeRow;
using common::tracked_status::WorktreeState;
using tr::Scope;

const std::string kSha = "0123456789abcdef0123456789abcdef01234567";

TEST(WorktreePorcelain, Blocks) {
  const std::string listing = "worktree /tmp/seed\nbare\n\nworktree /tmp/agents/alpha\nHEAD " + kSha +
                              "\nbranch refs/heads/a-alpha\n\n";
  // Fields in order are path, branch, bare and prunable. The branch keeps its full ref, and a bare
  // entry has none.
  const std::vector<RawWorktreeEntry> two = {
      {"/tmp/seed", std::nullopt, true, false},
      {"/tmp/agents/alpha", "refs/heads/a-alpha", false, false},
  };
  // The same listing with CRLF line ends: a carriage return left on a line would spoil the path or
  // the branch.
  std::string crlf;
  for (char c : listing) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  // The fifth listing ends without a blank line, yet its last block counts. In the sixth, a second
  // worktree line before any blank line replaces the first, so /a is lost and /b remains, its
  // trailing spaces cut. There prunable counts without a reason, and a HEAD line in a block of its
  // own gives no entry.
  const std::vector<std::pair<std::string, std::vector<RawWorktreeEntry>>> cases = {
      {"", {}},
      {"\n", {}},
      {listing, two},
      {crlf, two},
      {"worktree /tmp/seed\nbare\n\nworktree /tmp/agents/beta\nHEAD " + kSha +
           "\nbranch refs/heads/a-beta\nprunable gitdir file points to non-existent location\n",
       {{"/tmp/seed", std::nullopt, true, false}, {"/tmp/agents/beta", "refs/heads/a-beta", false, true}}},
      {"worktree /a\nworktree /b  \ndetached\nlocked\nprunable\n\nHEAD " + kSha + "\n",
       {{"/b", std::nullopt, false, true}}},
  };
  for (const auto& [text, entries] : cases)
    EXPECT_EQ(common::tracked_status::parse_worktree_porcelain(text), entries) << text;
}

TEST(WorktreePorcelain, ReverseMapBranch) {
  using Mapped = std::optional<std::pair<Scope, std::string>>;
  // The name starts right after the first dash, so a--x is the agent "-x". Another letter, an
  // upper-case one, an empty name or a ref outside refs/heads/ maps to nothing.
  const std::vector<std::pair<std::string, Mapped>> cases = {
      {"refs/heads/a-alpha", std::pair{Scope::Agent, std::string("alpha")}},
      {"refs/heads/p-claude_skill_kez", std::pair{Scope::Project, std::string("claude_skill_kez")}},
      {"refs/heads/a--x", std::pair{Scope::Agent, std::string("-x")}},
      {"refs/heads/main", std::nullopt},
      {"refs/heads/x-foo", std::nullopt},
      {"refs/heads/a-", std::nullopt},
      {"refs/heads/P-foo", std::nullopt},
      {"a-alpha", std::nullopt},
      {"refs/tags/a-alpha", std::nullopt},
  };
  for (const auto& [ref, mapped] : cases)
    EXPECT_EQ(common::tracked_status::reverse_map_branch(ref), mapped) << ref;
}

TEST(WorktreePorcelain, PruneOrphans) {
  // A name ends at a colon or white space, so "d e" gives d. Leading spaces and a carriage return
  // are dropped; a lower-case verb, another folder or an empty name makes the line count for
  // nothing.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {}},
      {"\n", {}},
      {"Removing worktrees/alpha: gitdir file points to non-existent location\n"
       "Removing worktrees/beta: gitdir file points to non-existent location\n",
       {"alpha", "beta"}},
      {"  Removing worktrees/gamma\r\nremoving worktrees/x: y\nRemoving other/x: y\n"
       "Removing worktrees/: empty\nRemoving worktrees/d e\n",
       {"gamma", "d"}},
  };
  for (const auto& [text, names] : cases)
    EXPECT_EQ(common::tracked_status::parse_prune_orphans(text), names) << text;
}

// The report's own short limit is for a user waiting on it; here a real git
// gets as long as it needs, and only the time-out test reaches a limit.
class TrackedStatusReport : public testenv::TrackedHome {
 protected:
  static common::tracked_status::TrackedStatus report() {
    return common::tracked_status::doctor_status(std::chrono::milliseconds(testenv::kHangMs));
  }
  // Matches scope as well as name, since an agent and a project may share one. The result is a
  // copy, so a row taken from a temporary report can still be read.
  std::optional<WorktreeRow> row(Scope scope, const std::string& name,
                                 const common::tracked_status::TrackedStatus& s) {
    for (const auto& r : s.worktrees) {
      if (r.scope == scope && r.name == name) return r;
    }
    return std::nullopt;
  }
};

TEST_F(TrackedStatusReport, NoSeedAndNoGit) {
  EXPECT_EQ(report(), common::tracked_status::TrackedStatus{});
  auto path = no_git();
  common::tracked_status::TrackedStatus missing;
  missing.git_missing = true;
  // A missing git is told through the flag alone, so nothing may reach stderr.
  testing::internal::CaptureStderr();
  EXPECT_EQ(report(), missing);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(TrackedStatusReport, CleanDirtyLocalOnlyAndOrphaned) {
  ASSERT_TRUE(tr::ensure_agent_worktree("alpha"));
  ASSERT_TRUE(tr::ensure_project_worktree("heron"));
  auto s = report();
  EXPECT_TRUE(s.seed_initialized);
  EXPECT_FALSE(s.git_missing);
  ASSERT_FALSE(s.worktrees.empty());
  EXPECT_EQ(s.worktrees[0], (WorktreeRow{Scope::Bare, "", "", WorktreeState::clean()}));
  EXPECT_EQ(row(Scope::Agent, "alpha", s), (WorktreeRow{Scope::Agent, "alpha", "a-alpha", WorktreeState::clean()}));
  EXPECT_EQ(row(Scope::Project, "heron", s),
            (WorktreeRow{Scope::Project, "heron", "p-heron", WorktreeState::clean()}));
  EXPECT_TRUE(s.orphans.empty());
  EXPECT_TRUE(s.failures.empty());

  const fs::path wt = kz::agent_worktree_path("alpha");
  write(wt / "live_context.md", "x\n");
  write(wt / "memformat.xml", "y\n");
  EXPECT_EQ(row(Scope::Agent, "alpha", report())->state, WorktreeState::dirty(2));

  // The commit clears the dirty count. The branch now holds two commits, but the seed's first one,
  // on which it began, is not counted, hence local_only(1).
  ASSERT_TRUE(tr::commit_agent_payload("alpha", {"live_context.md", "memformat.xml"}, "commune: alpha x"));
  EXPECT_EQ(row(Scope::Agent, "alpha", report())->state, WorktreeState::local_only(1));

  // The folder goes without git being told: the seed keeps its record, so heron moves from the
  // rows to the orphans while alpha's row stays.
  fs::remove_all(kz::project_worktree_path("heron"));
  auto orphaned = report();
  EXPECT_EQ(orphaned.orphans, (std::vector<std::string>{"heron"}));
  EXPECT_FALSE(row(Scope::Project, "heron", orphaned));
  EXPECT_TRUE(row(Scope::Agent, "alpha", orphaned));
  // The report prunes nothing.
  EXPECT_TRUE(fs::exists(seed() / "worktrees" / "heron"));
}

// The project's administrative folder is "alpha1"; an orphan is named by its
// administrative folder, never by the other worktree's.
TEST_F(TrackedStatusReport, OrphansOfOneNameAreToldApart) {
  // The order matters: the agent comes first and takes the name alpha in the seed, so git adds a
  // digit for the project's.
  ASSERT_TRUE(tr::ensure_agent_worktree("alpha"));
  ASSERT_TRUE(tr::ensure_project_worktree("alpha"));
  fs::remove_all(kz::project_worktree_path("alpha"));
  auto s = report();
  EXPECT_EQ(s.orphans, (std::vector<std::string>{"alpha1"}));
  EXPECT_TRUE(row(Scope::Agent, "alpha", s));
  EXPECT_FALSE(row(Scope::Project, "alpha", s));
}

TEST_F(TrackedStatusReport, FailedOrTimedOutQueriesAreShownAsSuch) {
  ASSERT_TRUE(tr::ensure_agent_worktree("alpha"));
  {
    // Every query but the listing hangs, far past the limit.
    auto path = fake_git(testenv::hand_over("if-arg worktree if-arg list ") +
                         testenv::hand_over("if-arg --version ") + "sleep-ms 600000\n");
    auto s =
        common::tracked_status::doctor_status(std::chrono::milliseconds(testenv::kLimitToReachMs));
    auto alpha = row(Scope::Agent, "alpha", s);
    ASSERT_TRUE(alpha);
    // A worktree's own failed query is told in its row, which still comes from the listing; a
    // failed query about the whole store goes into failures.
    EXPECT_EQ(alpha->state, WorktreeState::query_failed("status: git: timed out"));
    EXPECT_EQ(s.failures, (std::vector<std::string>{"worktree prune: git: timed out"}));
  }
  {
    auto path = fake_git(
        "if-arg --version out git version 9\n"
        "if-arg --version exit 0\n"
        "err fatal: broken\n"
        "exit 128\n");
    auto s = report();
    // The seed counts as initialized though the listing failed, and that failure does not stop the
    // prune query, so both errors are listed.
    EXPECT_TRUE(s.seed_initialized);
    EXPECT_TRUE(s.worktrees.empty());
    EXPECT_EQ(s.failures, (std::vector<std::string>{"worktree list: git: nonzero exit: fatal: broken",
                                                    "worktree prune: git: nonzero exit: fatal: broken"}));
  }
}

}  // namespace
