// The three live-context commands run as the built binary.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/home/kezery.hpp"
#include "common/records/git.hpp"
#include "live/context/context.hpp"
#include "support/live_home.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using testenv::count_of;
using testenv::read_text;

class LiveContextCommands : public testenv::LiveHome {
 protected:
  testenv::RunResult kez(const std::vector<std::string>& args) {
    return testenv::run_kez(args, kez_options());
  }
  // The stored file itself, which tests read to tell what a command wrote from what it only
  // printed.
  fs::path context(const std::string& id) { return root() / "agents" / id / "live_context.md"; }
};

// A new agent's answer is no failure; a refused id or no perch is.
TEST_F(LiveContextCommands, PsycheDownloadWithoutStoredContext) {
  auto r = kez({"live", "psyche-download", "alpha"});
  // Status 0 with an empty stdout lets a caller take the output as the context as it is; the note
  // goes to stderr only.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // The last line; a stamp of a very slow git may warn before it.
  EXPECT_TRUE(r.err == "NO-CONTEXT:alpha (no stored context)\n" ||
              r.err.ends_with("\nNO-CONTEXT:alpha (no stored context)\n"))
      << r.err;

  r = kez({"live", "psyche-download", "../../x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "INVALID_ID:../../x\n");

  // Without an id the session's own perch is meant; this one has none.
  r = kez({"live", "psyche-download"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "NO_PERCH: no active perch belongs to this session\n");
}

// An older home kept the slices of a project whose name the store now maps
// in a plain folder of that name: they are moved into the project's
// worktree, committed there, and shown.
TEST_F(LiveContextCommands, PsycheDownloadShowsAnOlderHomesPlainProjectSlice) {
  use_repo("site.io");
  worktree("alpha");
  const std::string store = common::kezery::store_project_name("site.io");
  // The project's worktree made with a patient git, as the store would.
  ASSERT_TRUE(git_ok(
      seed(), {"worktree", "add", "-q", "-b", "p-" + store, "--", "../projects/" + store, "main"}));
  // This folder has the project's raw name, while the worktree made above has the mapped one. The
  // two must differ for there to be anything to move.
  const fs::path plain = root() / "projects" / "site.io";
  write(plain / "alpha.md", "OLD SITE SLICE\n");
  auto r = kez({"live", "psyche-download", "alpha"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The output names the project as the agent knows it, not by its mapped name in the store.
  EXPECT_NE(r.out.find("<project-context-resolved name=\"site.io\"/>\nOLD SITE SLICE\n"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_FALSE(fs::exists(plain));
  const fs::path tree = common::kezery::project_worktree_path("site.io");
  // Reading from HEAD proves the slice was committed and not just moved, and the empty status
  // below proves that nothing was left staged or untracked.
  EXPECT_EQ(git(tree, {"show", "HEAD:alpha.md"}), "OLD SITE SLICE");
  EXPECT_EQ(git(tree, {"status", "--porcelain"}), "");
}

// The pending text is merged into the stored context on download while the drop file stays where
// it is. A second download therefore meets the same file again and must not append it twice.
TEST_F(LiveContextCommands, PsycheDownloadShowsAPendingDropFileOnce) {
  // The context is stamped with the branch "old", which is not the current one, so the output
  // carries both stamps and the directive to Self about the drift.
  store_context("alpha",
                common::git::yaml_frontmatter({machine_, "proj", "old", "0000000000", "s"}) +
                    "## Status\nrunning\n");
  write(drop_file("alpha", "commune"), "hello from the drop file\n");
  for (int call = 0; call < 2; ++call) {
    auto r = kez({"live", "psyche-download", "alpha"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("<psyche-stamp machine=\"" + machine_ +
                                  "\" project=\"proj\" branch=\"old\""))
        << r.out;
    EXPECT_NE(r.out.find("<current machine=\"" + machine_ + "\" project=\"proj\""),
              std::string::npos);
    EXPECT_NE(r.out.find("<!-- ATTENTION SELF"), std::string::npos);
    EXPECT_NE(r.out.find("## Status\nrunning\n"), std::string::npos);
    EXPECT_EQ(count_of(r.out, "## Pending Commune (written "), 1u) << "call " << call << "\n"
                                                                   << r.out;
    EXPECT_EQ(count_of(r.out, "hello from the drop file\n"), 1u);
    // The merge also reaches the stored file, so the single heading in the output is no mere
    // matter of display.
    EXPECT_EQ(count_of(read_text(context("alpha")), "## Pending Commune (written "), 1u);
  }
  // Downloading does not use up the drop file.
  EXPECT_TRUE(fs::exists(drop_file("alpha", "commune")));
}

TEST_F(LiveContextCommands, SuppressDriftSilencesTheDirective) {
  // The same stale stamp that brings out the directive in the test above, so its absence below is
  // due to the suppression alone.
  store_context(
      "alpha",
      common::git::yaml_frontmatter({machine_, "proj", "old", "0000000000", "s"}) + "body\n");
  auto r = kez({"live", "suppress-drift", "alpha", "proj"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "\u2713 DRIFT_SUPPRESSED:alpha proj\n");
  // The marker's name joins agent and project with two underscores, which ties a suppression to
  // that one pair.
  EXPECT_TRUE(fs::exists(home_path_ / "suppressions" / "alpha__proj.marker"));
  r = kez({"live", "psyche-download", "alpha"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("<!-- ATTENTION SELF"), std::string::npos) << r.out;
  // Only the directive is silenced; the stamp that shows the difference is still printed.
  EXPECT_NE(r.out.find("<psyche-stamp"), std::string::npos);

  r = kez({"live", "suppress-drift", "alpha", "site.io"});
  EXPECT_EQ(r.status, 0) << r.err;
  // A dot in the project name is written as %2E, its percent-encoded form, so site.io becomes
  // site%2Eio.
  EXPECT_TRUE(fs::exists(home_path_ / "suppressions" / "alpha__site%2Eio.marker"));

  r = kez({"live", "suppress-drift", "a/b", "proj"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "INVALID_ID:a/b\n");
}

TEST_F(LiveContextCommands, AmendSignoff) {
  // The agent has a worktree but no context in it, which shows that the refusal depends on the
  // stored context and not on the worktree.
  worktree("alpha");
  auto r = kez({"live", "amend-signoff", "alpha", "fixed", "the", "build"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "NO-CONTEXT:alpha (nothing to amend \u2014 no stored context)\n");

  store_context("alpha", "# stored\n");
  // All words after the id are joined with single spaces into the body. "--help" is among them to
  // show that it is taken as text there and does not print the usage.
  r = kez({"live", "amend-signoff", "alpha", "fixed", "the", "build", "--help"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("\u2713 AMENDED:alpha\n"), std::string::npos) << r.err;
  const std::string text = read_text(context("alpha"));
  // The amendment is appended after a blank line, with the stored text kept unchanged in front of
  // it.
  EXPECT_TRUE(text.starts_with("# stored\n\n## Post-Signoff Amendment (")) << text;
  EXPECT_TRUE(text.ends_with("\n---\nfixed the build --help\n")) << text;

  // A context is stored by now, so the missing words are the only reason left for this refusal.
  r = kez({"live", "amend-signoff", "alpha"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "empty amendment body\n");
  r = kez({"live", "amend-signoff", "a b", "note"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "INVALID_ID:a b\n");
  // Compared with the text read after the one accepted amendment: neither refused call may have
  // touched the file.
  EXPECT_EQ(read_text(context("alpha")), text);
}

}  // namespace
