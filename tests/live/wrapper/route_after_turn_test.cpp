/*
 * Drives route_live_context_md, which runs after a model turn and splits the live context file
 * into a live slice and a project slice, each written to its own file. If the project slice is
 * missing although the prompt carried project context and the project resolves, one corrective
 * turn is requested through the dispatcher and the file is read again. The fixture supplies the
 * wrapper state and a fake dispatcher, and tests compare the outcome, the log and the files. A
 * flag in the state guards against re-entry and has to be down again after a normal call.
 */
#include "live/wrapper/route_after_turn.hpp"

#include "live/context/router.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/home/kezery.hpp"
#include "platform/path_text.hpp"
#include "support/live_home.hpp"
#include "support/perch_home.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace w = live::wrapper;
using Kind = w::RouteLiveCtxOutcome::Kind;
using testenv::count_of;
using testenv::read_text;

const std::string kBoth =
    "<live-context>LIVE ONE</live-context>\n<project-context>PROJECT ONE</project-context>\n";
// A live slice without a project slice is the input that can lead to a corrective turn.
const std::string kLiveOnly = "<live-context>LIVE ONLY</live-context>\n";
// The CURRENT_PROJECT_CONTEXT section is what makes a prompt count as having carried project
// context.
const std::string kPromptWithProject =
    "[Current time: t]\nCURRENT_LIVE_CONTEXT:\nx\n\nCURRENT_PROJECT_CONTEXT "
    "(name=demo_project):\ny";

// A dispatcher whose turn does what the test tells it to the live file.
struct FakeTurn : w::ResumeRespawnDispatcher {
  std::function<void()> effect;
  std::vector<std::string> messages;
  // The message is recorded before the effect runs, so messages.size() counts the corrective turns
  // even when the effect is empty and the file stays as it was.
  w::TurnResult resume(const std::string& msg) override {
    messages.push_back(msg);
    if (effect) effect();
    return {"reply", 0};
  }
};

class RouteAfterTurn : public testenv::LiveHome {
 protected:
  w::WrapperState state_;

  // No info record is written here, so the project does not resolve until a test calls
  // self_in_repo or self_record.
  void SetUp() override {
    use_repo("demo_project");
    state_.self_id = "alpha";
    state_.psyche_id = "alpha-psyche";
    state_.log_path = tmp_.path() / "wrapper.log";
    worktree("alpha");
  }
  // extra is spliced into the record as further JSON members; an empty string gives a record
  // without a cwd.
  void self_record(const std::string& extra) {
    testenv::write_file(common::kezery::info_file("alpha"),
                        testenv::perch_record("alpha", "live", testenv::live_pid(), extra));
  }
  void self_in_repo() { self_record(testenv::cwd_member(repo_)); }
  fs::path live_file() { return root() / "agents" / "alpha" / "live_context.md"; }
  fs::path project_file() { return root() / "projects" / "demo_project" / "alpha.md"; }
  // Reads the file afresh, and lines from earlier route calls in the same test are still in it
  // unless the test removes the file.
  std::string log() { return read_text(state_.log_path); }

  // Checks after the call that the in-flight flag was cleared, whatever the outcome. A test that
  // raises the flag itself therefore has to call route_live_context_md directly.
  w::RouteLiveCtxOutcome route(const std::optional<std::string>& prompt, FakeTurn& turn) {
    testing::internal::CaptureStderr();
    auto outcome = w::route_live_context_md(state_, prompt, turn);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(state_.live_ctx_route_in_flight) << "the flag outlived the call";
    return outcome;
  }
};

// Builds the expected value for a whole-outcome comparison; fields not set here keep their
// defaults.
w::RouteLiveCtxOutcome routed(bool project, bool live, Kind kind = Kind::Routed) {
  w::RouteLiveCtxOutcome r;
  r.kind = kind;
  r.project_written = project;
  r.live_written = live;
  return r;
}

TEST_F(RouteAfterTurn, BothSlicesAreRoutedWithoutATurn) {
  self_in_repo();
  // With both slices present no corrective turn is needed, so a missing prompt makes no
  // difference.
  store_context("alpha", kBoth);
  FakeTurn turn;
  auto outcome = route(std::nullopt, turn);
  EXPECT_EQ(outcome, routed(true, true)) << outcome.debug();
  EXPECT_TRUE(turn.messages.empty());
  EXPECT_NE(log().find("[LIVE-CONTEXT-POST-WRITE] route for alpha live=Written project=Written"),
            std::string::npos)
      << log();
  EXPECT_TRUE(read_text(project_file()).ends_with("PROJECT ONE")) << read_text(project_file());
  // The live file now holds its slice alone, marked as the model's write.
  const auto live = read_text(live_file());
  EXPECT_TRUE(live.starts_with("<!-- zut:source=llm")) << live;
  EXPECT_TRUE(live.ends_with("LIVE ONE")) << live;
  // The text after the dash still has its tags, so the subject comes from the file as the model
  // left it and not from the extracted slice.
  EXPECT_EQ(last_subject(root() / "agents" / "alpha"),
            "llm-post-write: alpha live_context \u2014 <live-context>LIVE ONE</live-context>");

  // A later turn that leaves the file as it is finds no project slice: a
  // corrective turn follows only when the prompt carried project context.
  EXPECT_EQ(route("no project context here", turn).kind, Kind::SkippedNoProjectSlice);
  EXPECT_TRUE(turn.messages.empty());
  // This turn has no effect, so the second read finds the project slice still missing and the
  // routing gives up after one message.
  EXPECT_EQ(route(kPromptWithProject, turn).kind, Kind::MalformedRetryExhausted);
  EXPECT_EQ(turn.messages.size(), 1u);
}

TEST_F(RouteAfterTurn, OnlyAProjectSliceIsRoutedToo) {
  self_in_repo();
  store_context("alpha", "<project-context>ONLY PROJECT</project-context>");
  FakeTurn turn;
  auto outcome = route(kPromptWithProject, turn);
  // The kind is Routed and not Respawned: a missing live slice alone does not call for a
  // corrective turn.
  EXPECT_EQ(outcome, routed(true, false)) << outcome.debug();
  EXPECT_NE(log().find("live=SkippedNoSlice project=Written"), std::string::npos) << log();
}

TEST_F(RouteAfterTurn, ACorrectiveTurnThatWritesBothSlicesIsRouted) {
  self_in_repo();
  store_context("alpha", kLiveOnly);
  FakeTurn turn;
  // Stands for the model rewriting its file during the corrective turn; the router reads the file
  // again after resume returns.
  turn.effect = [&] { write(live_file(), kBoth); };
  auto outcome = route(kPromptWithProject, turn);
  EXPECT_EQ(outcome, routed(true, true, Kind::Respawned)) << outcome.debug();
  EXPECT_EQ(outcome.debug(), "Respawned(Routed { project_written: true, live_written: true })");
  ASSERT_EQ(turn.messages.size(), 1u);
  EXPECT_EQ(turn.messages[0], w::corrective_prompt());
  EXPECT_NE(turn.messages[0].find("did not honor the two-slice envelope contract"),
            std::string::npos);
  // The Psyche works in Self's worktree: the file is named as it sees it there.
  EXPECT_EQ(count_of(turn.messages[0], "live_context.md in your working folder"), 1u);
  // A path below the agents folder would not fit the Psyche's own view of its working folder, so
  // the prompt may not mention one.
  EXPECT_EQ(count_of(turn.messages[0], "agents/"), 0u);
  const auto text = log();
  const auto respawn =
      text.find("[LIVE-CONTEXT-MALFORMED] respawning with corrective prompt self_id=alpha");
  const auto after = text.find(
      "[LIVE-CONTEXT-POST-WRITE] route (after respawn) for alpha live=Written project=Written");
  ASSERT_NE(respawn, std::string::npos) << text;
  ASSERT_NE(after, std::string::npos) << text;
  // The same log must show the respawn before the routing that follows it, not merely contain
  // both.
  EXPECT_LT(respawn, after);
}

TEST_F(RouteAfterTurn, ACorrectiveTurnThatFailsAgainGivesUpAfterOneTurn) {
  self_in_repo();
  struct Case {
    const char* what;
    std::function<void(const fs::path& live)> effect;
    std::string log_text;
  };
  // The log is kept across the cases, so the expected texts must differ: the first has its newline
  // right after "alpha", the second goes on with the read error, and neither can match the other's
  // line.
  const Case cases[] = {
      {"live slice again",
       [](const fs::path& live) { write(live, "<live-context>STILL ONLY LIVE</live-context>"); },
       "[LIVE-CONTEXT-MALFORMED] retry_exhausted self_id=alpha\n"},
      {"file gone", [](const fs::path& live) { fs::remove(live); },
       "[LIVE-CONTEXT-MALFORMED] retry_exhausted self_id=alpha (read failed post-respawn: "},
  };
  for (const auto& c : cases) {
    // Puts the one-slice file back, since the previous case's effect replaced it.
    store_context("alpha", kLiveOnly);
    FakeTurn turn;
    turn.effect = [&] { c.effect(live_file()); };
    EXPECT_EQ(route(kPromptWithProject, turn).kind, Kind::MalformedRetryExhausted) << c.what;
    EXPECT_EQ(turn.messages.size(), 1u) << c.what;
    EXPECT_NE(log().find(c.log_text), std::string::npos) << c.what << "\n" << log();
  }
}

TEST_F(RouteAfterTurn, NoCorrectiveTurnWithoutProjectContextOrProject) {
  store_context("alpha", kLiveOnly);
  struct Case {
    const char* what;
    std::string record_extra;  // "REPO": the repository as its cwd; "-": no record at all
    std::optional<std::string> prompt;
    std::string skip_line;
  };
  // A corrective turn needs both conditions, so in each case one of them is false. The first two
  // lack the project context in the prompt, the last two a cwd from which to resolve the project.
  const Case cases[] = {
      {"prompt without project context", "REPO", "just a message",
       "project_resolves=true prompt_had_project_ctx=false"},
      {"no prompt (the final turn)", "REPO", std::nullopt,
       "project_resolves=true prompt_had_project_ctx=false"},
      {"record without cwd", "", kPromptWithProject,
       "project_resolves=false prompt_had_project_ctx=true"},
      {"no record", "-", kPromptWithProject, "project_resolves=false prompt_had_project_ctx=true"},
  };
  for (const auto& c : cases) {
    // Record and log are cleared for each case. A leftover record would let the "no record" case
    // see an earlier one, and the first two cases expect the same skip line, so an old log could
    // satisfy the second.
    fs::remove(common::kezery::info_file("alpha"));
    if (c.record_extra != "-") {
      self_record(c.record_extra == "REPO" ? testenv::cwd_member(repo_) : c.record_extra);
    }
    fs::remove(state_.log_path);
    FakeTurn turn;
    EXPECT_EQ(route(c.prompt, turn).kind, Kind::SkippedNoProjectSlice) << c.what;
    EXPECT_TRUE(turn.messages.empty()) << c.what;
    EXPECT_NE(
        log().find("[LIVE-CONTEXT-POST-WRITE] skip no-project-slice self_id=alpha " + c.skip_line),
        std::string::npos)
        << c.what << "\n"
        << log();
    EXPECT_EQ(log().find("respawning"), std::string::npos) << c.what;
    // Nothing was routed: the file is as the Psyche left it.
    EXPECT_EQ(read_text(live_file()), kLiveOnly) << c.what;
  }
}

TEST_F(RouteAfterTurn, ReentryAndMissingFileAreSkipped) {
  self_in_repo();
  FakeTurn turn;
  // Self's record and the prompt would allow a corrective turn, but without a file the routing
  // ends before that question arises.
  EXPECT_EQ(route(kPromptWithProject, turn).kind, Kind::SkippedNoFile);
  EXPECT_NE(log().find("[LIVE-CONTEXT-POST-WRITE] skip no-file self_id=alpha"), std::string::npos);

  store_context("alpha", kBoth);
  // Raised by hand to imitate a routing already under way, as when a corrective turn leads back
  // into this function.
  state_.live_ctx_route_in_flight = true;
  auto outcome = w::route_live_context_md(state_, kPromptWithProject, turn);
  EXPECT_EQ(outcome.kind, Kind::SkippedReentrancyGuard);
  EXPECT_TRUE(state_.live_ctx_route_in_flight) << "the flag belongs to the call that set it";
  EXPECT_TRUE(turn.messages.empty());
  EXPECT_NE(log().find("[LIVE-CONTEXT-POST-WRITE] skip reentrancy_guard self_id=alpha"),
            std::string::npos);
  EXPECT_EQ(read_text(live_file()), kBoth) << "nothing was routed";
}

TEST_F(RouteAfterTurn, AnUnreadableFileIsAnIoError) {
  self_in_repo();
  // The byte 0xff cannot occur in UTF-8, so the file exists but cannot be read as text. That is
  // reported as an error and not treated as a missing slice, hence no corrective turn.
  store_context("alpha", "bad \xff bytes");
  FakeTurn turn;
  auto outcome = route(kPromptWithProject, turn);
  EXPECT_EQ(outcome.kind, Kind::IoError);
  EXPECT_TRUE(outcome.message.starts_with("read live_context.md: ")) << outcome.message;
  EXPECT_NE(
      log().find("[LIVE-CONTEXT-POST-WRITE] io-error self_id=alpha err=read live_context.md: "),
      std::string::npos);
  EXPECT_TRUE(turn.messages.empty());
}

}  // namespace

namespace {

// The limit counts characters, not bytes: ninety two-byte characters are 180 bytes and are cut to
// 80 characters, or 160 bytes, where a cut at 80 bytes would leave 40. Blank lines are skipped and
// the chosen line is trimmed. Text with no visible line gives the second argument instead, so a
// subject is not left empty.
TEST(RouteShortSubject, FirstNonBlankLineCutTo80Characters) {
  namespace cr = live::context_route;
  const std::string long_line(30, 'x');
  const std::string wide = "\xc3\xa9";  // two bytes, one character
  std::string ninety;
  for (int i = 0; i < 90; ++i) ninety += wide;
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += wide;
  EXPECT_EQ(cr::route_short_subject(" \r\n\t\n  first line  \r\nsecond", "llm-post-write"),
            "first line");
  EXPECT_EQ(cr::route_short_subject(ninety, "llm-post-write"), eighty);
  EXPECT_EQ(cr::route_short_subject(" \n\t\n", "llm-post-write"), "llm-post-write");
  EXPECT_EQ(cr::route_short_subject("", "commune-inbound"), "commune-inbound");
}

}  // namespace
