/*
 * Routes one text into a live slice and a project slice and checks the files, the git commits,
 * stderr and the returned outcome together. Most tests first record Self's folder, because the
 * project slice is filed under the project found there, then call route() and read the files back.
 * State builds up within a test: what one call leaves in the worktrees is what the next is judged
 * against. The clock is the real one, so the tests count on calls that follow each other closely,
 * and compare times only by copying the marker an earlier call wrote.
 */
#include "live/context/router.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "common/home/kezery.hpp"
#include "common/tracked/tracked.hpp"
#include "platform/path_text.hpp"
#include "support/live_home.hpp"
#include "support/perch_home.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace cr = live::context_route;
using cr::RouteOutcome;
using cr::SliceWriteState;
using testenv::read_text;

// In an expected RouteOutcome the live state comes first and the project state second.
const SliceWriteState kWritten = SliceWriteState::written();
const SliceWriteState kNoSlice = SliceWriteState::skipped_no_slice();
const SliceWriteState kHeldBack = SliceWriteState::skipped_held_back();

class Router : public testenv::LiveHome {
 protected:
  // The folder's name becomes the project's name, so project slices land under
  // projects/demo_project unless a test calls use_repo again.
  void SetUp() override { use_repo("demo_project"); }

  // Self's perch record, naming `cwd` as its folder.
  void self_record(const std::string& id, const fs::path& cwd) {
    testenv::write_file(
        common::kezery::info_file(id),
        testenv::perch_record(id, "live", testenv::live_pid(), testenv::cwd_member(cwd)));
  }
  // Each id has a folder of its own here, while a project's folder is shared by ids and so uses
  // the id as the file name. The project argument is the name used in the store, which can differ
  // from the repository's folder name.
  fs::path live_file(const std::string& id) { return root() / "agents" / id / "live_context.md"; }
  fs::path project_file(const std::string& project, const std::string& id) {
    return root() / "projects" / project / (id + ".md");
  }
  // Fixes the id, the event and the summary. Event and summary show up again in the commit
  // subject, and the event also in the heading above Self's untagged words; a test that needs
  // another event calls the router directly.
  RouteOutcome route(const std::string& body, const std::string& source) {
    return cr::route_two_slice_with_precedence("alpha", body, "signoff", "short text", source);
  }
};

TEST_F(Router, BothSlicesWrittenMarkedAndCommittedInTheirOwnWorktrees) {
  self_record("alpha", repo_);
  testing::internal::CaptureStderr();
  auto outcome = route(
      "<live-context>LIVE BODY</live-context>\n<project-context>PROJECT BODY</project-context>",
      "direct");
  testing::internal::GetCapturedStderr();
  // The extra parentheses are needed because the preprocessor does not see braces as grouping: the
  // comma inside would otherwise split the macro's arguments.
  EXPECT_EQ(outcome, (RouteOutcome{kWritten, kWritten})) << outcome.debug();
  const std::string live = read_text(live_file("alpha"));
  const std::string project = read_text(project_file("demo_project", "alpha"));
  EXPECT_TRUE(live.starts_with("<!-- zut:source=direct zut:routed_at=")) << live;
  // The tags are gone and the body follows the marker line directly, with no line feed added at
  // the end.
  EXPECT_TRUE(live.ends_with(" -->\nLIVE BODY")) << live;
  EXPECT_TRUE(project.starts_with("<!-- zut:source=direct")) << project;
  EXPECT_TRUE(project.ends_with(" -->\nPROJECT BODY")) << project;

  EXPECT_EQ(last_subject(root() / "agents" / "alpha"),
            "signoff: alpha live_context \u2014 short text");
  const fs::path project_tree = root() / "projects" / "demo_project";
  // Each project has a branch of its own, p- and the project's name, checked out in its worktree.
  EXPECT_EQ(git(project_tree, {"rev-parse", "--abbrev-ref", "HEAD"}), "p-demo_project");
  EXPECT_EQ(last_subject(project_tree), "signoff: alpha project_context \u2014 short text");
  // An empty listing means no change and no untracked file is left, so the commit took in the
  // slice and nothing was dropped beside it.
  EXPECT_EQ(git(project_tree, {"status", "--porcelain"}), "");
}

TEST_F(Router, DirectWriteWinsOverAModelWriteWithinTheWindow) {
  self_record("alpha", repo_);
  testing::internal::CaptureStderr();
  // ASSERT, because the steps below compare against the file this call leaves.
  ASSERT_EQ(
      route("<live-context>DIRECT_BODY</live-context><project-context>DIRECT_P</project-context>",
            "direct"),
      (RouteOutcome{kWritten, kWritten}));
  const std::string direct_live = read_text(live_file("alpha"));

  // The Psyche's model rewrites the live file with its own tool before its
  // text is routed: the file no longer shows the direct marker.
  write(live_file("alpha"),
        "<live-context>LLM_BODY_OVERWRITE</live-context>\n"
        "<project-context>LLM_P</project-context>");
  // The file on disk has no marker at this point, and a missing marker would let the model
  // through. The verdict therefore has to come from what was stored before, not from the working
  // file. Both slices are judged, each with its own line on stderr.
  auto outcome = route(read_text(live_file("alpha")), "llm");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome, (RouteOutcome{kHeldBack, kHeldBack})) << outcome.debug();
  // Byte for byte the earlier file, with the earlier routed_at, so the attempt did not prolong the
  // window.
  EXPECT_EQ(read_text(live_file("alpha")), direct_live);
  EXPECT_NE(read_text(project_file("demo_project", "alpha")).find("DIRECT_P"), std::string::npos);
  EXPECT_NE(err.find("decision=SUPPRESS for alpha slice=live"), std::string::npos) << err;
  EXPECT_NE(err.find("decision=SUPPRESS for alpha slice=project"), std::string::npos) << err;
  EXPECT_NE(err.find("[ROUTE-GUARD] restored " + platform::path_utf8(live_file("alpha"))),
            std::string::npos)
      << err;
  // Putting the direct text back leaves the worktree equal to its last commit, so there is nothing
  // new to commit.
  EXPECT_EQ(git(root() / "agents" / "alpha", {"status", "--porcelain"}), "");

  // A model that copies the direct marker line into its own text is no
  // direct writer either.
  const std::string marker_line = direct_live.substr(0, direct_live.find('\n') + 1);
  // The marker line now sits in the model's own text and on disk, yet the source passed to the
  // call decides who is writing. There is no project slice in this text, so only the live state is
  // checked below.
  write(live_file("alpha"), marker_line + "<live-context>LLM_KEPT_THE_MARKER</live-context>");
  testing::internal::CaptureStderr();
  outcome = route(read_text(live_file("alpha")), "llm");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome.live, kHeldBack);
  EXPECT_EQ(read_text(live_file("alpha")), direct_live);
}

// Self's own words without tags (a signoff message, a one-line commune drop)
// are added to the stored context, never put in its place; the same words
// routed again (a drop taken up after a failed turn) are not added twice.
TEST_F(Router, SelfWordsWithoutTagsAreAddedToTheStoredContext) {
  self_record("alpha", repo_);
  // Stored text without a marker: it must survive below the new marker line.
  write(worktree("alpha") / "live_context.md", "STORED CONTEXT \u2014 MUST SURVIVE\n");
  testing::internal::CaptureStderr();
  // Untagged words go to the live context only, which is why the project state is no slice even
  // though a record names a project.
  EXPECT_EQ(route("  bye for now  ", "direct"), (RouteOutcome{kWritten, kNoSlice}));
  const std::string once = read_text(live_file("alpha"));
  EXPECT_TRUE(once.starts_with("<!-- zut:source=direct zut:routed_at=")) << once;
  const auto heading = once.find("\n\n## From Self: signoff (written ");
  ASSERT_NE(heading, std::string::npos) << once;
  EXPECT_NE(once.find(" -->\nSTORED CONTEXT \u2014 MUST SURVIVE"), std::string::npos) << once;
  // The words are trimmed before they are added: the blanks around them are gone and one line feed
  // closes the section.
  EXPECT_TRUE(once.ends_with(")\nbye for now\n")) << once;
  EXPECT_EQ(git(root() / "agents" / "alpha", {"status", "--porcelain"}), "");

  // The words match the stored section although the first call had blanks around them, since both
  // are compared trimmed. Nothing is written, so even the marker's time stays as it was.
  EXPECT_EQ(route("bye for now", "direct"), (RouteOutcome{kNoSlice, kNoSlice}));
  EXPECT_EQ(read_text(live_file("alpha")), once);
  // The event commune-inbound appears in the heading as plain commune, while signoff is used as it
  // is.
  EXPECT_EQ(cr::route_two_slice_with_precedence("alpha", "second thought", "commune-inbound", "s",
                                                "direct"),
            (RouteOutcome{kWritten, kNoSlice}));
  const std::string twice = read_text(live_file("alpha"));
  // A new section goes behind the earlier ones, so Self's words stay in the order they were
  // routed.
  EXPECT_NE(twice.find(")\nbye for now\n\n## From Self: commune (written "), std::string::npos)
      << twice;
  EXPECT_TRUE(twice.ends_with(")\nsecond thought\n")) << twice;
  // Blank words add nothing; tagged words are a slice and take its place.
  EXPECT_EQ(route(" \n ", "direct"), (RouteOutcome{kNoSlice, kNoSlice}));
  // A tagged slice replaces the whole file, earlier sections included: the new body starts right
  // after the marker and runs to the end.
  EXPECT_EQ(route("<live-context>WHOLE NEW</live-context>", "direct"),
            (RouteOutcome{kWritten, kNoSlice}));
  EXPECT_TRUE(read_text(live_file("alpha")).ends_with(" -->\nWHOLE NEW"));
  testing::internal::GetCapturedStderr();
}

// The Psyche's save right after Self's words (its final turn at a signoff)
// stands, and so do the words: within the window a model write that lacks
// them is written with them kept after it, under the direct marker, so a
// second model write in the window is judged the same way; one that kept
// them goes through as it is.
TEST_F(Router, AModelSaveBehindSelfsWordsKeepsBoth) {
  self_record("alpha", repo_);
  write(worktree("alpha") / "live_context.md", "old context\n");
  testing::internal::CaptureStderr();
  ASSERT_EQ(route("bye for now", "direct"), (RouteOutcome{kWritten, kNoSlice}));
  const std::string direct = read_text(live_file("alpha"));
  // The marker line and the section are cut out of the real file because both hold the time of
  // writing. With them the expected texts below can be put together without knowing the clock.
  const std::string marker = direct.substr(0, direct.find('\n') + 1);
  const std::string section = direct.substr(direct.find("## From Self: "));

  // The model writes the file itself, then its text is routed.
  write(live_file("alpha"),
        "<live-context>PSYCHE FINAL SAVE</live-context>\n"
        "<project-context>P</project-context>");
  auto outcome = route(read_text(live_file("alpha")), "llm");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome.live, kWritten) << outcome.debug();
  // Only Self's section is carried over; the old context gives way to the model's save. The marker
  // is the direct one with its first routed_at, so a merge does not renew the window, which keeps
  // running from Self's own write.
  EXPECT_EQ(read_text(live_file("alpha")), marker + "PSYCHE FINAL SAVE\n\n" + section);
  EXPECT_NE(err.find("[ROUTE-GUARD] decision=MERGE for alpha slice=live (existing source=direct "
                     "routed_at="),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("; kept 1 section(s) of Self's words that the model write lacked)"),
            std::string::npos)
      << err;
  EXPECT_EQ(git(root() / "agents" / "alpha", {"status", "--porcelain"}), "");

  // Again within the window, without the words: merged again, not lost.
  testing::internal::CaptureStderr();
  EXPECT_EQ(route("<live-context>SECOND SAVE</live-context>", "llm").live, kWritten);
  // The section appears once, behind the new save, and the first save is gone: merges replace the
  // model's part instead of piling up.
  EXPECT_EQ(read_text(live_file("alpha")), marker + "SECOND SAVE\n\n" + section);
  // A save that took the section in as it stands goes through unchanged.
  const std::string kept = "THIRD SAVE\n\n" + section;
  EXPECT_EQ(route("<live-context>" + kept + "</live-context>", "llm").live, kWritten);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("decision=PROCEED for alpha slice=live (existing source=direct"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("; the model write keeps Self's words)"), std::string::npos) << err;
  const std::string third = read_text(live_file("alpha"));
  // With nothing to add, the save counts as the model's own and gets an llm marker, so the direct
  // marker no longer guards this file.
  EXPECT_TRUE(third.starts_with("<!-- zut:source=llm ")) << third;
  // The text between the tags is trimmed, so the section's closing line feed is lost; kept is
  // compared without its last character.
  EXPECT_TRUE(third.ends_with(" -->\n" + kept.substr(0, kept.size() - 1))) << third;
}

TEST_F(Router, ModelWritesFollowEachOther) {
  self_record("alpha", repo_);
  testing::internal::CaptureStderr();
  const std::string body = "<live-context>L</live-context><project-context>P</project-context>";
  EXPECT_EQ(route(body, "llm"), (RouteOutcome{kWritten, kWritten}));
  // The second call comes at once, well inside any usual window. It still goes through for both
  // slices, because a marker from llm holds nothing back.
  auto second =
      route("<live-context>L2</live-context><project-context>P2</project-context>", "llm");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(second, (RouteOutcome{kWritten, kWritten}));
  EXPECT_TRUE(read_text(live_file("alpha")).ends_with("-->\nL2"));
}

TEST_F(Router, MissingSlicesAndProjectLeaveFilesAlone) {
  // A project slice only: the stored live context keeps every byte.
  self_record("alpha", repo_);
  write(worktree("alpha") / "live_context.md", "PRIOR LIVE CONTEXT \u2014 MUST SURVIVE\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(route("<project-context>PROJECT ONLY BODY</project-context>", "direct"),
            (RouteOutcome{kNoSlice, kWritten}));
  // Not even a marker line is added when the live slice is missing.
  EXPECT_EQ(read_text(live_file("alpha")), "PRIOR LIVE CONTEXT \u2014 MUST SURVIVE\n");

  // No perch record: no project to write to.
  EXPECT_EQ(cr::route_two_slice_with_precedence(
                "beta", "<live-context>L</live-context><project-context>P</project-context>",
                "signoff", "s", "direct"),
            (RouteOutcome{kWritten, SliceWriteState::skipped_no_project_name()}));
  // The two slices are decided apart: beta's live slice is written, while the project slice is
  // skipped and not filed under the current folder's project instead.
  EXPECT_FALSE(fs::exists(project_file("demo_project", "beta")));

  // Untagged text from the model is the live slice, trimmed; through a plain
  // entry point an empty one is an empty file.
  EXPECT_EQ(route("  plain prose  ", "llm"), (RouteOutcome{kWritten, kNoSlice}));
  EXPECT_TRUE(read_text(live_file("alpha")).ends_with("-->\nplain prose"));
  // The blanks are trimmed to nothing and that is written as the slice, without a marker. The
  // guarded route treats blank words from Self differently: there they are no slice and the file
  // stays.
  EXPECT_EQ(cr::route_two_slice_outcome("alpha", "  \n ", "commune", "s"),
            (RouteOutcome{kWritten, kNoSlice}));
  EXPECT_EQ(read_text(live_file("alpha")), "");
  testing::internal::GetCapturedStderr();
}

TEST_F(Router, PlainEntryPointsWriteExactlyTheSlice) {
  self_record("alpha", repo_);
  EXPECT_EQ(cr::route_two_slice_outcome(
                "alpha", "<live-context>A</live-context><project-context>B</project-context>",
                "commune", "s"),
            (RouteOutcome{kWritten, kWritten}));
  // The whole file equals the slice: this entry point sets no marker, so a later guarded write
  // finds none to be held back by.
  EXPECT_EQ(read_text(live_file("alpha")), "A");
  EXPECT_EQ(read_text(project_file("demo_project", "alpha")), "B");

  // route_two_slice takes the project of the current folder, not the record's.
  use_repo("other_repo");
  testing::internal::CaptureStderr();
  auto r =
      cr::route_two_slice("alpha",
                          "<live-context>AGENT BODY MARKER</live-context><project-context>PROJECT "
                          "BODY MARKER</project-context>",
                          "commune", "s");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  // With both slices present the call is silent; no guard line appears because no judgement is
  // made.
  EXPECT_EQ(err, "");
  EXPECT_EQ(read_text(live_file("alpha")), "AGENT BODY MARKER");
  EXPECT_EQ(read_text(project_file("other_repo", "alpha")), "PROJECT BODY MARKER");

  testing::internal::CaptureStderr();
  // A missing live slice is no failure here: the call succeeds, says on stderr what it left alone,
  // and keeps the stored file.
  ASSERT_TRUE(cr::route_two_slice("alpha", "<project-context>X</project-context>", "commune", "s"));
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "route_two_slice: psyche output missing <live-context> slice for alpha; preserving existing "
      "live_context.md\n");
  EXPECT_EQ(read_text(live_file("alpha")), "AGENT BODY MARKER");
}

TEST_F(Router, RefusedIdsTouchNothing) {
  const std::string body = "<live-context>L</live-context><project-context>P</project-context>";
  // A climbing path, an empty id, one with a separator and one of 65 letters. Each is refused for
  // both slices, with the id repeated in the error text; for the empty id nothing follows the
  // colon.
  for (const std::string& id :
       {std::string("../escape"), std::string(), std::string("a/b"), std::string(65, 'a')}) {
    auto outcome = cr::route_two_slice_with_precedence(id, body, "signoff", "s", "direct");
    EXPECT_EQ(outcome.live, SliceWriteState::io_error("INVALID_ID:" + id)) << id;
    EXPECT_EQ(outcome.project, SliceWriteState::io_error("INVALID_ID:" + id)) << id;
    EXPECT_TRUE(cr::route_two_slice_outcome(id, body, "signoff", "s").any_io_error());
  }
  // This entry point answers an empty id with a message of its own, before the general check of
  // ids.
  EXPECT_EQ(cr::route_two_slice("", body, "commune", "s").error(),
            "route_two_slice: empty self_id");
  EXPECT_EQ(cr::route_two_slice("../x", body, "commune", "s").error(), "INVALID_ID:../x");
  // The agents folder itself does not exist yet, so the id is checked before any folder or
  // worktree is made.
  EXPECT_FALSE(fs::exists(root() / "agents"));
  // Where agents/../escape would have ended up if the id had been joined to the path.
  EXPECT_FALSE(fs::exists(root() / "escape"));
}

TEST_F(Router, WithoutGitTheProjectSliceStillLandsInAPlainFolder) {
  self_record("alpha", repo_);
  auto path = no_git();
  testing::internal::CaptureStderr();
  auto outcome =
      route("<live-context>L</live-context><project-context>P</project-context>", "direct");
  testing::internal::GetCapturedStderr();
  // The live slice needs its worktree and fails without git, leaving no file behind. That error
  // does not stop the project slice, which is written with its marker all the same.
  ASSERT_EQ(outcome.live.kind, SliceWriteState::Kind::IoError) << outcome.debug();
  EXPECT_TRUE(outcome.live.text.starts_with("ensure_agent_worktree: git unavailable"))
      << outcome.live.text;
  EXPECT_FALSE(fs::exists(live_file("alpha")));
  EXPECT_EQ(outcome.project, kWritten);
  EXPECT_TRUE(read_text(project_file("demo_project", "alpha")).ends_with("-->\nP"));
}

TEST_F(Router, AFailedCommitLeavesTheSliceWritten) {
  self_record("alpha", repo_);
  worktree("alpha");
  auto path = fake_git("if-arg commit exit 1\n" + testenv::hand_over());
  testing::internal::CaptureStderr();
  auto outcome = route("<live-context>UNCOMMITTED</live-context>", "direct");
  testing::internal::GetCapturedStderr();
  // This holds although not_committed is filled in, so comparing outcomes covers the two states
  // only. A test that cares about the commit has to look at that text itself.
  EXPECT_EQ(outcome, (RouteOutcome{kWritten, kNoSlice}));
  EXPECT_TRUE(read_text(live_file("alpha")).ends_with("-->\nUNCOMMITTED"));
  // Written, and said to be uncommitted.
  EXPECT_TRUE(outcome.not_committed.starts_with("live slice of alpha written to " +
                                                platform::path_utf8(live_file("alpha")) +
                                                ", not committed: "))
      << outcome.not_committed;
}

// A project whose folder name breaks the store's rule of names (a dot, a
// blank) gets a worktree under a name that keeps it, and its slices are
// committed there; two such names never share one.
TEST_F(Router, AProjectNameOutsideTheRuleStillGetsItsWorktree) {
  use_repo("site.io");
  self_record("alpha", repo_);
  testing::internal::CaptureStderr();
  auto outcome = route(
      "<live-context>L</live-context><project-context>SITE SLICE</project-context>", "direct");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome, (RouteOutcome{kWritten, kWritten}));
  // Checked apart from the outcome above, because a failed commit would not show in that
  // comparison.
  EXPECT_EQ(outcome.not_committed, "");
  // Asked from the same function the store uses, since the name ends in a derived part that should
  // not be copied into the test.
  const std::string name = common::kezery::store_project_name("site.io");
  const fs::path tree = root() / "projects" / name;
  EXPECT_EQ(git(tree, {"rev-parse", "--abbrev-ref", "HEAD"}), "p-" + name);
  // Read from the commit and not from the working file, so it proves that the slice was committed.
  EXPECT_NE(git(tree, {"show", "HEAD:alpha.md"}).find("SITE SLICE"), std::string::npos);
  // The raw name must not get a second folder beside the mapped one.
  EXPECT_FALSE(fs::exists(root() / "projects" / "site.io"));
}

TEST(StoreProjectName, KeepsTheRuleAndTellsNamesApart) {
  namespace kz = common::kezery;
  // Names made of letters, digits, underscore and hyphen come back unchanged, and so does the
  // empty name.
  for (const char* kept : {"demo_project", "site-io", "A9", ""})
    EXPECT_EQ(kz::store_project_name(kept), kept);
  const auto dotted = kz::store_project_name("site.io");
  EXPECT_TRUE(dotted.starts_with("site-io-")) << dotted;
  // The dot becomes a hyphen, then a hyphen and 16 more characters follow: site.io gives 8 + 16 =
  // 24 characters.
  EXPECT_EQ(dotted.size(), std::string("site-io-").size() + 16);
  // The same input has to give the same name on each call, or a project's worktree would not be
  // found again.
  EXPECT_EQ(kz::store_project_name("site.io"), dotted);
  std::set<std::string> names{dotted};
  // Replacing characters alone would make site io and site.io the same; the added ending keeps
  // them apart. insert() reports false for a name already in the set, so a clash is caught, and
  // each result must also pass the store's own check of ids.
  for (const char* other : {"site io", "site_io.", "site.io ", "si\u00e9te.io", "..", "a/b"}) {
    const auto mapped = kz::store_project_name(other);
    EXPECT_TRUE(names.insert(mapped).second) << other;
    EXPECT_TRUE(common::tracked::validate_id_chars(mapped)) << mapped;
  }
  // A long name is cut to at most 40 characters before the 17 of hyphen and ending are added, so
  // 300 dots give no more than 57.
  EXPECT_LE(kz::store_project_name(std::string(300, '.')).size(), 40u + 17u);
}

TEST(RouteOutcome, DebugForm) {
  EXPECT_EQ((RouteOutcome{SliceWriteState::written(), SliceWriteState::skipped_no_slice()}).debug(),
            "RouteOutcome { live: Written, project: SkippedNoSlice }");
  // The error text stays quoted inside the outer form, so a comma or brace in it cannot be taken
  // for the structure around it.
  EXPECT_EQ(
      (RouteOutcome{SliceWriteState::io_error("x"), SliceWriteState::skipped_no_project_name()})
          .debug(),
      "RouteOutcome { live: IoError(\"x\"), project: SkippedNoProjectName }");
}

}  // namespace
