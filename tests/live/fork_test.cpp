// Forking a live agent's stored context to a new id: the refusals, which
// change nothing; the copy and its commit in the new agent's worktree, with
// and without a memory format and without git; the start that follows; and
// `live fork` run as the built binary.

#include "live/fork.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/home/kezery.hpp"
#include "support/live_home.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace kz = common::kezery;
using live::fork::fork_files_only;
using testenv::count_of;
using testenv::read_text;

class Fork : public testenv::LiveHome {
 protected:
  // Turns success into an empty string, so a fork that should have been refused shows up as a
  // plain text mismatch.
  std::string fork_error(const std::string& src, const std::string& new_id) {
    auto done = fork_files_only(src, new_id);
    return done ? std::string() : done.error();
  }
  // The empty format leaves just the paths, so this lists what the newest commit touched, not the
  // whole tree.
  std::string tree_files(const fs::path& worktree) {
    return git(worktree, {"show", "--name-only", "--format=", "HEAD"});
  }
};

TEST_F(Fork, RefusalsChangeNothing) {
  store_context("src7", "ctx\n");
  // A perch folder with an info.json is enough to make the id taken; no context is stored for it
  // here.
  write(kz::kezery_dir() / "taken" / "info.json", "{}");
  // One character more than the longest id allowed, which has 64.
  const std::string long_id(65, 'a');
  struct Case {
    std::string src, new_id, error;
  };
  // A bad id appears twice in its refusal, after the code and again in brackets, so the empty id
  // leaves both places blank. The texts are compared whole, so a change of wording in the fork
  // must be made here too.
  const std::vector<Case> cases = {
      {"../etc/passwd", "new4", "INVALID_SRC:../etc/passwd (../etc/passwd)"},
      {"src7", "../escape", "INVALID_NEW_ID:../escape (../escape)"},
      {"", "new4", "INVALID_SRC: ()"},
      {long_id, "new4", "INVALID_SRC:" + long_id + " (" + long_id + ")"},
      {"src7", long_id, "INVALID_NEW_ID:" + long_id + " (" + long_id + ")"},
      {"src7", "src7", "INVALID_FORK:src7 src and new_id must differ"},
      {"src7", "taken", "COLLISION:taken already has a perch (use a different new_id)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fork_error(c.src, c.new_id), c.error) << c.src << " -> " << c.new_id;
  }
  EXPECT_FALSE(fs::exists(kz::agent_worktree_path("new4")));
  EXPECT_FALSE(fs::exists(kz::agent_worktree_path("taken")));
  // Joined to the agents folder, ../escape would come out here, beside that folder.
  EXPECT_FALSE(fs::exists(kz::tracked_root() / "escape"));
  EXPECT_FALSE(fs::exists(kz::agent_worktree_path(long_id)));
}

TEST_F(Fork, NoContext) {
  EXPECT_EQ(fork_error("ghost", "new3"),
            "NO_CONTEXT:ghost (no agents/ghost/live_context.md \u2014 nothing to fork)");
  // This looks for the file alone; it does not settle whether a worktree was made for new3.
  EXPECT_FALSE(fs::exists(kz::agent_worktree_path("new3") / "live_context.md"));
}

TEST_F(Fork, CopiesContextAndMemformatAndCommits) {
  store_context("src1", "ctx body\n");
  write(worktree("src1") / "memformat.xml", "<memformat>x</memformat>");
  const std::string new_id(64, 'n');  // the longest id there can be
  ASSERT_TRUE(fork_files_only("src1", new_id));

  const fs::path dest = kz::agent_worktree_path(new_id);
  EXPECT_EQ(read_text(dest / "live_context.md"), "ctx body\n");
  EXPECT_EQ(read_text(dest / "memformat.xml"), "<memformat>x</memformat>");
  // The subject says memformat when a memory format was copied along, and live_context when the
  // context went alone, as in the next test.
  EXPECT_EQ(last_subject(dest), "context-save: " + new_id + " memformat \u2014 fork");
  // One commit holds all three files, the new agent's own info.json among them.
  EXPECT_EQ(tree_files(dest), "info.json\nlive_context.md\nmemformat.xml");
  EXPECT_NE(read_text(dest / "info.json").find(new_id), std::string::npos);
  // The source is left as it was.
  EXPECT_EQ(read_text(kz::agent_worktree_path("src1") / "live_context.md"), "ctx body\n");
  EXPECT_FALSE(fs::exists(kz::agent_worktree_path("src1") / "info.json"));
}

TEST_F(Fork, ContextOnlyOverAnOlderCopy) {
  store_context("src2", "new text\n");
  // A stored context without a perch does not make the id taken, so the fork goes ahead and
  // replaces the old text.
  store_context("new2", "old text of a stored agent\n");
  ASSERT_TRUE(fork_files_only("src2", "new2"));
  const fs::path dest = kz::agent_worktree_path("new2");
  EXPECT_EQ(read_text(dest / "live_context.md"), "new text\n");
  EXPECT_FALSE(fs::exists(dest / "memformat.xml"));
  EXPECT_EQ(last_subject(dest), "context-save: new2 live_context \u2014 fork");
}

TEST_F(Fork, WithoutGitTheCopyStaysAndOneWarning) {
  write(kz::agent_worktree_path("src5") / "live_context.md", "plain\n");
  auto path = no_git();
  testing::internal::CaptureStderr();
  auto done = fork_files_only("src5", "new5");
  const std::string err = testing::internal::GetCapturedStderr();
  // A failed commit is a warning, not an error: the fork still reports success because the copied
  // files are in place.
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_text(kz::agent_worktree_path("new5") / "live_context.md"), "plain\n");
  EXPECT_EQ(count_of(err, "[fork] tracked commit failed for new5 (payload still on disk): "), 1u)
      << err;
}

TEST_F(Fork, StartsTheNewAgentOnlyAfterACopy) {
  store_context("src8", "ctx\n");
  std::vector<std::pair<std::string, std::optional<std::uint64_t>>> starts;
  // Takes the place of the real start and notes the arguments it gets. Its 7 differs from the 1 of
  // a refusal, so the status shows that run_fork returns the start's own result.
  auto fake_start = [&](std::string_view id, std::optional<std::uint64_t> period) {
    starts.emplace_back(std::string(id), period);
    return 7;
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(live::fork::run_fork({"src8", "src8", 90}, fake_start), 1);
  EXPECT_EQ(live::fork::run_fork({"ghost", "new8", 90}, fake_start), 1);
  EXPECT_TRUE(starts.empty());
  EXPECT_EQ(live::fork::run_fork({"src8", "new8", 90}, fake_start), 7);
  EXPECT_EQ(live::fork::run_fork({"src8", "new9", std::nullopt}, fake_start), 7);
  // Fetched before the ASSERT below, which leaves the test at once when it fails and would leave
  // stderr captured.
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0], std::make_pair(std::string("new8"), std::optional<std::uint64_t>(90)));
  // An unset period reaches the start unset; run_fork puts no default in its place.
  EXPECT_EQ(starts[1], std::make_pair(std::string("new9"), std::optional<std::uint64_t>()));
  EXPECT_NE(err.find("INVALID_FORK:src8 src and new_id must differ\n"), std::string::npos);
  EXPECT_NE(err.find("FORKED:src8 -> new8"), std::string::npos);
}

TEST_F(Fork, CommandLine) {
  store_context("src9", "ctx\n");
  auto refused = testenv::run_kez({"live", "fork", "src9", "../x"}, kez_options());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "INVALID_NEW_ID:../x (../x)\n");

  // The copy is made, then handed to `live start`, which refuses an id
  // whose Psyche id ("<id>-psyche") would be too long: the start is reached
  // without a wrapper being started.
  const std::string new_id(60, 'n');
  // The 60 characters are within the limit of 64 for the fork, but \"-psyche\" adds 7 and makes
  // 67.
  auto forked = testenv::run_kez({"live", "fork", "src9", new_id, "--period", "30"}, kez_options());
  // The status is that of the refused start. The fork before it is not undone: the new worktree
  // keeps the copied context.
  EXPECT_EQ(forked.status, 1) << forked.err;
  EXPECT_NE(forked.err.find("FORKED:src9 -> " + new_id), std::string::npos) << forked.err;
  EXPECT_NE(forked.err.find("INVALID_ID:" + new_id + "\n"), std::string::npos) << forked.err;
  EXPECT_EQ(read_text(kz::agent_worktree_path(new_id) / "live_context.md"), "ctx\n");
}

}  // namespace
