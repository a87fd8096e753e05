#include "live/wrapper/main_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "cli.hpp"
#include "common/base/time.hpp"
#include "common/home/kezery.hpp"
#include "common/home/perches.hpp"
#include "common/msg/delivery.hpp"
#include "common/msg/drop_files.hpp"
#include "common/msg/handoff.hpp"
#include "common/msg/perch_lookup.hpp"
#include "common/msg/spool.hpp"
#include "common/records/types.hpp"
#include "common/tracked/session_log.hpp"
#include "live/agents/wrapper_pid_file.hpp"
#include "live/agents/wrapper_state_file.hpp"
#include "live/echo/echo_commune.hpp"
#include "live/wrapper/drop_path.hpp"
#include "live/wrapper/echo_fire.hpp"
#include "live/wrapper/file_drop.hpp"
#include "live/wrapper/in_flight.hpp"
#include "live/wrapper/inner_poll.hpp"
#include "live/wrapper/launch.hpp"
#include "live/wrapper/lifecycle.hpp"
#include "live/wrapper/markers.hpp"
#include "live/wrapper/orphan.hpp"
#include "live/wrapper/run_request.hpp"
#include "live/wrapper/successor.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "support/live_home.hpp"
#include "support/process_wait.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"
#include "support/wrapper_loop.hpp"

namespace {

namespace fs = std::filesystem;
namespace w = live::wrapper;
using testenv::read_text;
using testenv::ScopedEnv;

using testenv::kSelfSession;
using testenv::kSession;
using testenv::WrapperLoop;

TEST_F(WrapperLoop, AMessageGivesOneTurnWhoseMarkersAreDeliveredThenThreeEmptyPollsEnd) {
  queue("<EVENT type=\"msg\" from=\"beta\">hello psyche</EVENT>\n");
  answer(
      "prose\n[[REPLY]]\nfirst answer\n[[/REPLY]]\n[[NOTIFY]]\nfor self\n[[/NOTIFY]]\n"
      "[[REPLY]]\nsecond answer\n[[/REPLY]]\n");
  w::run(state_);

  EXPECT_EQ(count("runs"), 2);  // the launch and one turn
  EXPECT_EQ(count("polls"), 4);
  EXPECT_NE(read_text(record_ / "stdin.1").find("STANDING-INSTRUCTIONS"), std::string::npos);
  EXPECT_NE(read_text(record_ / "stdin.2").find("hello psyche"), std::string::npos);
  EXPECT_NE(read_text(record_ / "args.2").find(kSession), std::string::npos);
  auto published = live::wrapper_state::read_wrapper_state("alpha-psyche");
  ASSERT_TRUE(published);
  EXPECT_EQ(published->session_uuid, kSession);

  auto to_beta = spooled("beta");
  ASSERT_EQ(to_beta.size(), 2u);
  EXPECT_EQ(to_beta[0].body, "first answer");
  EXPECT_EQ(to_beta[1].body, "second answer");
  EXPECT_EQ(to_beta[0].from_id, "alpha-psyche");
  auto to_self = spooled("alpha");
  ASSERT_EQ(to_self.size(), 1u);
  EXPECT_EQ(to_self[0].body, "for self");

  const auto text = log();
  EXPECT_NE(text.find("poll returned empty stdout (consecutive_empty=3/3"), std::string::npos);
  EXPECT_NE(text.find("too many times in a row, exiting loop as safety backstop"),
            std::string::npos);
  // Each run is followed by the routing of what the Psyche wrote, and the log
  // says so; it claims no commit of its own.
  for (const auto* run : {"launch", "resume"}) {
    EXPECT_NE(
        text.find(std::string("[ROUTE] routing what the Psyche wrote after its ") + run + " run"),
        std::string::npos)
        << run;
  }
  EXPECT_EQ(text.find("auto-commit"), std::string::npos) << text;
  // The answered turn has its row in Self's session log, written after its
  // replies went out.
  const auto rows =
      common::session_log::parse_session_lines(read_text(worktree("alpha") / "sessions.log"));
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                          [](const auto& row) { return row.trigger == "pulse"; }),
            1)
      << read_text(worktree("alpha") / "sessions.log");
  // The clean-up took the Psyche out of service in both folders.
  EXPECT_FALSE(nested_ready());
  EXPECT_FALSE(fs::exists(common::kezery::ready_file("alpha-psyche")));
}

// A cold start whose launch fails has no session for any message: the
// wrapper says why and ends before its first poll, its perch out of service,
// and the message waits in the inbox.
TEST_F(WrapperLoop, AColdLaunchThatFailsEndsTheWrapperBeforeItsFirstPoll) {
  write(record_ / "launch-fails", "");
  queue("<EVENT type=\"msg\" from=\"beta\">one</EVENT>\n");
  answer("[[REPLY]]\nok\n[[/REPLY]]\n");
  w::run(state_);
  EXPECT_EQ(count("polls"), 0) << log();
  EXPECT_EQ(count("runs"), 1) << log();
  EXPECT_NE(log().find("] [INIT] launch failed: the client ended with status 1\n"),
            std::string::npos)
      << log();
  EXPECT_FALSE(nested_ready());
}

TEST_F(WrapperLoop, AnEmptyCountRestartsAfterAMessageAndDeferralsCountAsEmpty) {
  queue("", 2);
  queue("", 2);
  queue("<EVENT type=\"msg\" from=\"beta\">x</EVENT>");
  queue("", 2);
  queue("", 2);
  answer("nothing to say");
  w::run(state_);
  EXPECT_EQ(count("polls"), 6);
  const auto text = log();
  EXPECT_NE(text.find("poll signaled HANDOFF_DEFER (exit=2) \u2014 running wrapper handoff"),
            std::string::npos);
  EXPECT_NE(text.find("HANDOFF wrapper (from defer): handoff_available now None \u2014 race? "
                      "continuing"),
            std::string::npos);
  const auto after_message = text.find("poll returned 39 bytes");
  ASSERT_NE(after_message, std::string::npos) << text;
  EXPECT_NE(text.find("consecutive_empty=1/3", after_message), std::string::npos);
  EXPECT_NE(text.find("safety backstop", after_message), std::string::npos);
  EXPECT_TRUE(spooled("beta").empty());  // a reply without markers sends nothing
}

TEST_F(WrapperLoop, ASignoffEventRunsTheFinalTurnAndEndsTheLoop) {
  queue("<EVENT type=\"init_signoff\" timestamp=\"t\">Signoff initiated by Self</EVENT>");
  queue("<EVENT type=\"msg\" from=\"beta\">never read</EVENT>");
  answer("[[REPLY]]\nnot delivered\n[[/REPLY]]");
  w::run(state_);
  EXPECT_EQ(count("polls"), 1);
  EXPECT_EQ(count("runs"), 2);
  EXPECT_NE(read_text(record_ / "stdin.2").find("Signoff initiated by Self"), std::string::npos);
  EXPECT_NE(log().find("Final psyche invocation complete, wrapper exiting"), std::string::npos);
  EXPECT_NE(log().find("[ROUTE] routing what the Psyche wrote after its final run"),
            std::string::npos);
  EXPECT_TRUE(spooled("beta").empty());
  EXPECT_FALSE(nested_ready());
}

TEST_F(WrapperLoop, WithoutAPeriodThePollWatchesAndTheLoopNoticesSelfIsGone) {
  const auto self_ready = common::kezery::ready_file("alpha");
  queue("PULSE_TRIGGER alpha-psyche\n");
  queue("PULSE_TRIGGER alpha-psyche\n");
  queue("PULSE_TRIGGER alpha-psyche\n");
  // Self's session ends while the fourth poll waits.
  queue("PULSE_TRIGGER alpha-psyche\n", 0, "remove " + platform::generic_path_utf8(self_ready));
  w::run(state_);
  // A poll without a period still ends: it runs on the watch interval.
  EXPECT_EQ(read_text(record_ / "poll-args.1"),
            "poll\n--psyche\n--pulse-interval\n120\n--once\n--\nalpha-psyche\nlisten\n");
  EXPECT_EQ(count("polls"), 4);
  // The watch never reaches the Psyche: the launch, then the orphan path's
  // final turn.
  EXPECT_EQ(count("runs"), 2);
  EXPECT_NE(read_text(record_ / "stdin.2").find("Signoff initiated by Self"), std::string::npos);
  const auto text = log();
  EXPECT_EQ(text.find("consecutive_empty"), std::string::npos);
  EXPECT_NE(text.find("orphan confirmed, breaking inner-poll loop"), std::string::npos);
  EXPECT_FALSE(nested_ready());
}

// A fresh idle sentinel makes the cadence set the next poll to wake when
// the window has passed; without a period of its own the agent gets no pulse
// from that poll, and the window, longer than the watch, does not lengthen
// it: the watch for a Self that is gone still runs on its own interval.
TEST_F(WrapperLoop, WithoutAPeriodTheCadencesLongerIntervalKeepsTheWatch) {
  write(w::cadence_sentinel_path(state_), "");
  queue("PULSE_TRIGGER alpha-psyche\n");
  queue("PULSE_TRIGGER alpha-psyche\n");
  answer("");
  w::run(state_);
  const auto args = read_text(record_ / "poll-args.1");
  EXPECT_EQ(args, "poll\n--psyche\n--pulse-interval\n" + std::to_string(w::kWatchIntervalSeconds) +
                      "\n--once\n--\nalpha-psyche\nlisten\n");
  EXPECT_EQ(count("runs"), 1);  // the launch only: no pulse turn, no recovery
  const auto text = log();
  EXPECT_EQ(text.find("PULSE-RECOVERY"), std::string::npos) << text;
  EXPECT_NE(text.find("poll watch interval passed with no message"), std::string::npos) << text;
  EXPECT_TRUE(spooled("alpha").empty());
}

TEST_F(WrapperLoop, AScheduledPulseReachesThePsyche) {
  state_.period = 1200;
  queue("PULSE_TRIGGER alpha-psyche\n");
  answer("[[REPLY]]\npulse seen\n[[/REPLY]]");
  w::run(state_);
  EXPECT_EQ(read_text(record_ / "poll-args.1"),
            "poll\n--psyche\n--pulse-interval\n1200\n--once\n--\nalpha-psyche\nlisten\n");
  EXPECT_EQ(count("runs"), 2);
  auto to_self = spooled("alpha");
  ASSERT_EQ(to_self.size(), 1u);
  EXPECT_EQ(to_self[0].body, "pulse seen");
}

TEST_F(WrapperLoop, APulseWithoutAReplyIsRunOnceMoreAndNeverSwitchesWithoutCcs) {
  state_.period = 1200;
  queue("PULSE_TRIGGER alpha-psyche\n");
  answer("", 0);
  w::run(state_);
  EXPECT_EQ(count("runs"), 3);  // launch, pulse, tier-1 retry
  EXPECT_EQ(state_.cli_binary, "claude");
  EXPECT_NE(log().find("[PULSE-RECOVERY] tier 2 skipped: ccs is not installed"), std::string::npos);
}

TEST_F(WrapperLoop, TheReadyFileGoneBeforeThePollEndsTheLoop) {
  fs::remove(w::psyche_ready_file(state_));
  w::run(state_);
  EXPECT_EQ(count("polls"), 0);
  const auto text = log();
  EXPECT_NE(text.find("ready file exists: false"), std::string::npos);
  EXPECT_NE(text.find("ready file gone before poll, exiting"), std::string::npos);
}

// Self's transcript of `session` in the client's folder of `project`.
fs::path transcript_in(const fs::path& project, const std::string& session) {
  const auto file = common::kezery::claude_projects_root() /
                    common::kezery::encode_project_path(project) / (session + ".jsonl");
  testenv::write_file(file, "{}\n");
  return file;
}

TEST_F(WrapperLoop, AFireRequestFromSelfStartsAForcedEchoCommuneWithoutATurn) {
  transcript_in(repo_, kSelfSession);
  queue("<EVENT type=\"msg\" from=\"alpha\">FIRE_ECHO_COMMUNE_NOW prior_session=" + kSelfSession +
        " forward_to_self=true source=compact</EVENT>");
  w::run(state_);
  EXPECT_EQ(count("runs"), 1);
  std::string echo;
  for (int i = 0; i < 600 && echo.empty(); ++i) {
    for (const auto& entry : fs::directory_iterator(record_)) {
      if (platform::file_name_utf8(entry.path()).starts_with("echo."))
        echo = read_text(entry.path());
    }
    if (echo.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(echo, "_echo-commune\n--force\n--forward-to-self\n--\n" + kSelfSession +
                      "\nalpha\nalpha-psyche\n");
}

// A request is Self's only when Self's perch record names its session and
// the client keeps a transcript of it, in whichever project folder.
TEST_F(WrapperLoop, AnEchoRequestIsSelfsOnlyForItsOwnSession) {
  const std::string earlier = "0f8e2a4c-1b3d-4e5f-9a7b-6c5d4e3f2a1b";
  const std::string foreign = "99999999-8888-7777-6666-555555555555";
  // Self's session moved on from `earlier`, as after a clear.
  common::perch_lookup::patch_session_id("alpha", earlier);
  common::perch_lookup::patch_session_id("alpha", kSelfSession);
  transcript_in(repo_, kSelfSession);
  transcript_in(repo_, earlier);
  transcript_in(repo_, foreign);  // another agent's session in the same project
  const std::string elsewhere = "11111111-2222-3333-4444-555555555555";
  common::perch_lookup::patch_session_id("alpha", elsewhere);
  common::perch_lookup::patch_session_id("alpha", kSelfSession);
  transcript_in(tmp_.path() / "other_project", elsewhere);
  const std::string untold = "22222222-3333-4444-5555-666666666666";  // no transcript anywhere
  common::perch_lookup::patch_session_id("alpha", untold);
  common::perch_lookup::patch_session_id("alpha", kSelfSession);
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {kSelfSession, std::nullopt},
      {earlier, std::nullopt},
      {foreign, "Self's perch record does not name the session"},
      // Self's session started in another folder (a sub-folder, a checkout).
      {elsewhere, std::nullopt},
      {untold, "no transcript of the session"},
      {"--forward-to-self", "the session id is not a uuid"},
  };
  for (const auto& [session, why] : cases) {
    const auto refusal = w::echo_request_refusal("alpha", session);
    EXPECT_EQ(refusal.has_value(), why.has_value()) << session << ": " << refusal.value_or("");
    if (refusal && why) {
      EXPECT_TRUE(refusal->starts_with(*why)) << *refusal;
    }
  }
}

// ---- what the final turn leaves in the store ----

// A table case's own name as the name of its test, and as it is printed.
struct CaseName {
  template <class Case>
  std::string operator()(const testing::TestParamInfo<Case>& c) const {
    return c.param.name;
  }
};
template <class Case>
requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The Psyche's last turn, reached by a signoff in its inbox or by Self's
// death, rewrites Self's stored context with both slices (by its absolute
// path, whatever the turn's working folder); the wrapper stores and commits
// both before it ends. On the orphan path the wrapper composes the signoff
// event itself, with the context Self had stored until then.
struct FinalRoad {
  const char* name;
  bool self_gone;  // the orphan path; otherwise a signoff waits in the inbox
};

class WrapperFinalTurn : public WrapperLoop, public testing::WithParamInterface<FinalRoad> {};

TEST_P(WrapperFinalTurn, WhatThePsycheWritesIsStoredAndCommitted) {
  const auto agent = worktree("alpha");
  store_context("alpha", "STORED-BEFORE-SIGNOFF\n");
  turn(
      "write {env:ZUT_HOME}/psyches/tracked/agents/alpha/live_context.md "
      "<live-context>FINAL-LIVE</live-context>\\n<project-context>FINAL-PROJECT</"
      "project-context>\n");
  answer("saved", 0);
  if (GetParam().self_gone) {
    fs::remove(common::kezery::ready_file("alpha"));
  } else {
    queue("<EVENT type=\"init_signoff\" timestamp=\"t\">Signoff initiated by Self</EVENT>");
  }
  w::run(state_);

  ASSERT_EQ(count("runs"), 2) << log();  // the launch and the final turn
  const auto final_input = read_text(record_ / "stdin.2");
  const auto signoff = final_input.find("Signoff initiated by Self");
  ASSERT_NE(signoff, std::string::npos) << final_input;
  if (GetParam().self_gone) {
    const auto stored = final_input.find("CURRENT_LIVE_CONTEXT:\nSTORED-BEFORE-SIGNOFF");
    ASSERT_NE(stored, std::string::npos) << final_input;
    EXPECT_GT(stored, signoff);
  }

  const auto project = root() / "projects" / "demo_project";
  const auto live = read_text(agent / "live_context.md");
  EXPECT_TRUE(live.ends_with("FINAL-LIVE")) << live;
  EXPECT_EQ(live.find("<project-context>"), std::string::npos) << live;
  EXPECT_TRUE(read_text(project / "alpha.md").ends_with("FINAL-PROJECT"))
      << read_text(project / "alpha.md");
  EXPECT_NE(git(agent, {"show", "HEAD:live_context.md"}).find("FINAL-LIVE"), std::string::npos);
  EXPECT_EQ(git(agent, {"status", "--porcelain", "--", "live_context.md"}), "");
  EXPECT_NE(git(project, {"show", "HEAD:alpha.md"}).find("FINAL-PROJECT"), std::string::npos);
  EXPECT_EQ(git(project, {"status", "--porcelain", "--", "alpha.md"}), "");
  EXPECT_FALSE(nested_ready());
}

INSTANTIATE_TEST_SUITE_P(Roads, WrapperFinalTurn,
                         testing::Values(FinalRoad{"SignoffInTheInbox", false},
                                         FinalRoad{"SelfGone", true}),
                         CaseName());

// ---- an ordinary turn's reply ----

// Only a turn that ended well is answered: the reply of a turn that failed
// or was killed may be cut short or hold an error, and goes nowhere. A
// message whose turns all fail is tried three times, then its sender is told
// that it got no answer; a pulse without a usable reply is run once more.
struct TurnCase {
  const char* name;
  std::string status;
  bool pulse;
  bool delivered;
  int runs;  // the launch included
};

class WrapperTurn : public WrapperLoop, public testing::WithParamInterface<TurnCase> {};

TEST_P(WrapperTurn, OnlyATurnThatEndedWellIsAnswered) {
  const auto& c = GetParam();
  if (c.pulse) {
    state_.period = 1200;
    queue("PULSE_TRIGGER alpha-psyche\n");
  } else {
    queue("<EVENT type=\"msg\" from=\"beta\">question</EVENT>\n");
  }
  answer("[[REPLY]]\nTURN-ANSWER\n[[/REPLY]]\n", c.status);
  w::run(state_);
  EXPECT_EQ(count("runs"), c.runs) << log();
  const auto answered = spooled(c.pulse ? "alpha" : "beta");
  if (c.delivered) {
    ASSERT_EQ(answered.size(), 1u) << log();
    EXPECT_EQ(answered[0].body, "TURN-ANSWER");
  } else if (c.pulse) {
    EXPECT_TRUE(answered.empty()) << answered[0].body;
  } else {
    ASSERT_EQ(answered.size(), 1u) << log();
    EXPECT_TRUE(
        answered[0].body.starts_with("NO_ANSWER: alpha-psyche could not take your message "
                                     "in: its turn failed 3 time(s)"))
        << answered[0].body;
    EXPECT_EQ(answered[0].from_id, "alpha-psyche");
    // Each try after the first says it is one.
    EXPECT_EQ(read_text(record_ / "stdin.2").find("[RETRY:"), std::string::npos);
    EXPECT_NE(read_text(record_ / "stdin.3").find("(this is try 2 of 3)"), std::string::npos);
    EXPECT_NE(read_text(record_ / "stdin.4").find("(this is try 3 of 3)"), std::string::npos);
  }
  if (!c.delivered) {
    EXPECT_NE(log().find("; its output is not delivered"), std::string::npos) << log();
  }
  EXPECT_FALSE(fs::exists(live::wrapper::in_flight::in_flight_path("alpha-psyche")));
}

INSTANTIATE_TEST_SUITE_P(Ends, WrapperTurn,
                         testing::Values(TurnCase{"Success", "0", false, true, 2},
                                         TurnCase{"ExitOne", "1", false, false, 4},
                                         TurnCase{"Killed", "killed", false, false, 4},
                                         TurnCase{"FailedPulseRunsOnceMore", "1", true, false, 3}),
                         CaseName());

// ---- a message kept until its turn is done ----

// A turn that fails once (an outage that passes) is tried again after the
// back-off and answered once; while it runs the message is on disk, and
// afterwards it is not.
TEST_F(WrapperLoop, AFailedTurnIsTriedAgainAndAnsweredOnce) {
  queue("<EVENT type=\"msg\" from=\"beta\">question</EVENT>\n");
  answer("[[REPLY]]\nANSWER\n[[/REPLY]]\n");
  // The first turn fails; each turn notes what stands in the record.
  turn(
      "copy {env:ZUT_HOME}/kezery/alpha-psyche/in-flight.json {env:KEZ_T_RECORD}/kept.{n}\n"
      "if-exists {env:KEZ_T_RECORD}/failed-once write {env:KEZ_T_RECORD}/status 0\n"
      "once {env:KEZ_T_RECORD}/failed-once write {env:KEZ_T_RECORD}/status 1\n");
  w::run(state_);
  EXPECT_EQ(count("runs"), 3) << log();
  const auto answered = spooled("beta");
  ASSERT_EQ(answered.size(), 1u) << log();
  EXPECT_EQ(answered[0].body, "ANSWER");
  for (int run : {2, 3}) {
    const auto kept = w::in_flight::parse(read_text(record_ / ("kept." + std::to_string(run))));
    ASSERT_TRUE(kept) << run;
    EXPECT_EQ(kept->message, "<EVENT type=\"msg\" from=\"beta\">question</EVENT>\n");
    EXPECT_EQ(kept->tries, static_cast<std::uint32_t>(run - 1));
  }
  EXPECT_NE(read_text(record_ / "stdin.3").find("(this is try 2 of 3)"), std::string::npos);
  EXPECT_NE(log().find("[RETRY] the turn failed (exit=1, try 1 of 3); trying again in 5 ms"),
            std::string::npos)
      << log();
  EXPECT_FALSE(fs::exists(w::in_flight::in_flight_path("alpha-psyche")));
}

// A wrapper that finds a message an earlier one took and never finished runs
// it first, ahead of its inbox, saying it is a retry; one whose tries are
// used up gets no turn more, only the word to its sender.
TEST_F(WrapperLoop, AMessageLeftInFlightIsRunFirstByTheNextWrapper) {
  const std::string carried = "<EVENT type=\"msg\" from=\"beta\">CARRIED</EVENT>";
  ASSERT_TRUE(w::in_flight::write("alpha-psyche", {carried, 1, common::time::now_unix()}));
  queue("<EVENT type=\"msg\" from=\"gamma\">NEWER</EVENT>\n");
  answer("[[REPLY]]\nok\n[[/REPLY]]\n");
  w::run(state_);
  EXPECT_EQ(count("runs"), 3) << log();
  EXPECT_NE(read_text(record_ / "stdin.2").find("CARRIED"), std::string::npos);
  EXPECT_NE(
      read_text(record_ / "stdin.2").find("[RETRY: this message was given to an earlier turn"),
      std::string::npos);
  EXPECT_NE(read_text(record_ / "stdin.3").find("NEWER"), std::string::npos);
  EXPECT_EQ(read_text(record_ / "stdin.3").find("[RETRY:"), std::string::npos);
  EXPECT_EQ(spooled("beta").size(), 1u);
  EXPECT_EQ(spooled("gamma").size(), 1u);
  EXPECT_NE(log().find("[IN-FLIGHT] a message of " + std::to_string(carried.size()) +
                       " bytes taken by an earlier wrapper (1 turn(s) begun) is run again"),
            std::string::npos)
      << log();
  EXPECT_FALSE(fs::exists(w::in_flight::in_flight_path("alpha-psyche")));
}

TEST_F(WrapperLoop, AMessageInFlightWithItsTriesUsedUpIsNotRunAgain) {
  ASSERT_TRUE(w::in_flight::write(
      "alpha-psyche", {"<EVENT type=\"msg\" from=\"beta\">POISON</EVENT>", 3, 1714000000}));
  w::run(state_);
  EXPECT_EQ(count("runs"), 1) << log();  // the launch alone
  const auto told = spooled("beta");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].body.starts_with("NO_ANSWER: alpha-psyche")) << told[0].body;
  EXPECT_FALSE(fs::exists(w::in_flight::in_flight_path("alpha-psyche")));
}

// A turn past its limit is ended with everything it started, and counts as a
// failed try.
TEST_F(WrapperLoop, ATurnPastItsLimitIsEndedWithItsGroupAndTriedAgain) {
  // Long enough for every run to start (the launch and the answering turn
  // end within it, and the hung turn starts its child), however busy the
  // machine.
  state_.turn_limit = std::chrono::milliseconds(testenv::kLimitToReachMs);
  queue("<EVENT type=\"msg\" from=\"beta\">question</EVENT>\n");
  answer("[[REPLY]]\nANSWER\n[[/REPLY]]\n");
  // The first turn hangs, with a child of its own.
  testenv::install_fake(record_, "hang",
                        "record-pid {env:KEZ_T_RECORD}/hung-child\nsleep-ms 600000\n");
  turn("once {env:KEZ_T_RECORD}/hung-once run {env:KEZ_T_RECORD}/hang\n");
  w::run(state_);
  EXPECT_EQ(count("runs"), 3) << log();
  const auto answered = spooled("beta");
  ASSERT_EQ(answered.size(), 1u) << log();
  EXPECT_EQ(answered[0].body, "ANSWER");
  EXPECT_NE(log().find("[PSYCHE] the turn passed its limit of " +
                       std::to_string(testenv::kLimitToReachMs) + " ms"),
            std::string::npos)
      << log();
  const auto child =
      static_cast<platform::Pid>(std::stoul("0" + read_text(record_ / "hung-child")));
  ASSERT_NE(child, 0u) << log();
  EXPECT_TRUE(testenv::ends_soon(child));
}

// ---- the daily fresh session ----

// A successor wrapper carries the time of the session's last fresh launch;
// a session launched more than a day ago is launched afresh before the next
// poll, once, and its turns then resume the new session. A fresh launch that
// fails keeps the session it had.
struct RefreshCase {
  const char* name;
  int hours_since_launch;
  bool launch_fails;
  bool launched;  // a fresh launch was tried
  bool renewed;   // and gave the new session
};

class WrapperRefresh : public WrapperLoop, public testing::WithParamInterface<RefreshCase> {
 protected:
  const std::string old_session_ = "87654321-4321-4321-4321-210987654321";

  void SetUp() override {
    WrapperLoop::SetUp();
    if (HasFatalFailure()) return;
    namespace ws = live::wrapper_state;
    const auto launched =
        common::time::now_unix() - std::int64_t{3600} * GetParam().hours_since_launch;
    const auto flat = ws::wrapper_state_path("alpha-psyche");
    fs::create_directories(flat.parent_path());
    // The session was made where this wrapper's turns run.
    ASSERT_TRUE(ws::write_atomic(flat, {old_session_, 1, static_cast<std::uint64_t>(launched),
                                        platform::path_utf8(w::psyche_turn_folder("alpha"))}));
    ScopedEnv successor(common::handoff::WRAPPER_HANDOFF_ENV, "1");
    auto made = w::new_wrapper_state("alpha", 0, 1, "alpha-psyche-1-12-00");
    ASSERT_TRUE(made) << made.error();
    ASSERT_TRUE(made->hydrated_from_handoff);
    made->exe = state_.exe;
    made->orphan_grace = state_.orphan_grace;
    made->turn_backoff = state_.turn_backoff;
    state_ = *made;
  }
};

TEST_P(WrapperRefresh, ASessionOlderThanADayIsLaunchedAfreshOnce) {
  const auto& c = GetParam();
  if (c.launch_fails) write(record_ / "launch-fails", "");
  queue("<EVENT type=\"msg\" from=\"beta\">one</EVENT>\n");
  queue("<EVENT type=\"msg\" from=\"beta\">two</EVENT>\n");
  answer("[[REPLY]]\nok\n[[/REPLY]]\n");
  w::run(state_);

  const int runs = count("runs");
  int launches = 0;
  std::vector<std::string> resumed;
  for (int n = 1; n <= runs; ++n) {
    const auto args = read_text(record_ / ("args." + std::to_string(n)));
    if (args.find("stream-json") != std::string::npos) {
      ++launches;
    } else {
      // The session after "--resume".
      const auto at = args.find("--resume\n");
      resumed.push_back(at == std::string::npos ? args : args.substr(at + 9, kSession.size()));
    }
  }
  const std::string session = c.renewed ? kSession : old_session_;
  EXPECT_EQ(launches, c.launched ? 1 : 0) << log();
  EXPECT_EQ(resumed, (std::vector<std::string>{session, session})) << log();
  EXPECT_EQ(spooled("beta").size(), 2u);
  EXPECT_EQ(log().find("24h daily refresh") != std::string::npos, c.launched) << log();
  auto published = live::wrapper_state::read_wrapper_state("alpha-psyche");
  ASSERT_TRUE(published);
  EXPECT_EQ(published->session_uuid, session);
  // The new session's boot row in Self's session log.
  const auto rows =
      common::session_log::parse_session_lines(read_text(worktree("alpha") / "sessions.log"));
  const bool booted = std::any_of(rows.begin(), rows.end(), [&](const auto& row) {
    return row.session_uuid == kSession && row.trigger == "boot";
  });
  EXPECT_EQ(booted, c.renewed) << read_text(worktree("alpha") / "sessions.log");
}

INSTANTIATE_TEST_SUITE_P(Ages, WrapperRefresh,
                         testing::Values(RefreshCase{"ADayAndAnHour", 25, false, true, true},
                                         RefreshCase{"MostOfADay", 23, false, false, false},
                                         RefreshCase{"AFailedLaunchKeepsTheSession", 25, true, true,
                                                     false}),
                         CaseName());

TEST_F(WrapperLoop, ASignoffDropFromSelfEndsTheLoop) {
  const auto file = drop_file("alpha", "signoff");
  fs::create_directories(file.parent_path());
  write(file, "bye");
  // The path as Self's poll names a drop: with forward slashes on every system.
  queue("<EVENT type=\"file_drop\" kind=\"signoff\" path=\"" +
        common::kezery::to_forward_slash(file) + "\" from=\"alpha\"></EVENT>");
  queue("<EVENT type=\"msg\" from=\"beta\">never read</EVENT>");
  answer("saved", 0);
  w::run(state_);
  EXPECT_EQ(count("polls"), 1) << log();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_NE(log().find("file_drop signoff teardown \u2014 breaking inner-poll loop"),
            std::string::npos);
}

}  // namespace
