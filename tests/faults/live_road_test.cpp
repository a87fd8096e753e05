// The live-agent road under faults: the real Psyche wrapper, started by `live
// start`, with a fake `claude` on the search path that can hold a turn for as
// long as the test likes. A wrapper killed outright in the middle of a turn, a
// `claude` that never answers, and a signoff that comes while a slow turn
// runs: every message sent to the Psyche meanwhile is answered once, in order,
// and the Psyche gets its final turn.
//
// Five messages wait behind the held turn by default; KEZ_FAULT_LIVE_MESSAGES
// raises the count.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/base/utf8.hpp"
#include "common/home/kezery.hpp"
#include "common/msg/spool.hpp"
#include "live/agents/wrapper_pid_file.hpp"
#include "live/wrapper/log.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "support/fault_load.hpp"
#include "support/live_agent_home.hpp"
#include "support/perch_home.hpp"
#include "support/process_wait.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace kz = common::kezery;
using testenv::read_text;

// `claude` for the Psyche: a fresh launch gives its session; a turn records
// its input and the first message marker in it, holds while the input says
// SLOW until `release` exists, and answers the sender with the marker. The
// final turn of a signoff rewrites Self's stored context, by its path in the
// store, with both slices.
const std::string kFakeClaude = std::string(testenv::kFakeClaudeHead) +
                                R"(record-stdin {env:KEZ_T_RECORD}/turn.{pid}
if-input Inbound\x20init_signoff\x20envelope write {env:ZUT_HOME}/psyches/tracked/agents/alpha/live_context.md <live-context>FINAL-LIVE</live-context>\n<project-context>FINAL-PROJECT</project-context>
append {env:KEZ_T_RECORD}/turns {word}
if-input SAVE-ON-SIGNOFF write {env:ZUT_HOME}/psyches/tracked/agents/alpha/live_context.md <live-context>PSYCHE-FINAL-SAVE</live-context>
if-input SLOW record-pid {env:KEZ_T_RECORD}/slow-pid
if-input SLOW wait-for {env:KEZ_T_RECORD}/release
if-exists {env:KEZ_T_RECORD}/save write {env:ZUT_HOME}/psyches/tracked/agents/alpha/live_context.md <live-context>{word}</live-context>\n<project-context>P</project-context>
out [[REPLY]]\ngot {word}\n[[/REPLY]]
)";

std::string marker(const std::string& prefix, int i) {
  std::string out = "MSG-";
  out += prefix;
  out += std::to_string(i);
  return out;
}

class LiveRoad : public testenv::LiveAgentHome {
 protected:
  const int messages_ = testenv::count_from_env("KEZ_FAULT_LIVE_MESSAGES", 5);

  void SetUp() override {
    LiveHome::SetUp();
    use_fake_claude(kFakeClaude);
  }
  void TearDown() override {
    LiveAgentHome::TearDown();
    release();
  }

  void start(const std::string& id) {
    auto r = testenv::run_kez({"live", "start", id}, options());
    ASSERT_EQ(r.status, 0) << r.err;
    started_.push_back(id);
  }
  // What `send` said on standard error.
  std::string send(const std::string& target, const std::string& from, const std::string& body) {
    auto r = testenv::run_kez({"send", target, from}, options(body));
    EXPECT_EQ(r.status, 0) << r.err;
    return r.err;
  }
  void release() { testenv::write_file(record_ / "release", ""); }
  void hold() {
    fs::remove(record_ / "release");
    fs::remove(record_ / "slow-pid");
  }
  // Waits for a held turn to begin; its process.
  platform::Pid held_turn() {
    EXPECT_TRUE(wait_for([&] { return !read_text(record_ / "slow-pid").empty(); }))
        << "no turn began:\n"
        << log("alpha");
    return static_cast<platform::Pid>(std::stoul("0" + read_text(record_ / "slow-pid")));
  }
  // What a writer killed part-way could leave behind in the home.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(home_path_)) {
      const auto name = platform::file_name_utf8(entry.path());
      if (name == "index.lock" || name.find(".tmp.") != std::string::npos) {
        out.push_back(platform::path_utf8(entry.path()));
      }
    }
    return out;
  }
};

TEST_F(LiveRoad, AWrapperKilledMidTurnLeavesItsMessageAndEveryLaterOneForTheNextOne) {
  self_perch("alpha");
  start("alpha");
  hold();
  send("alpha-psyche", "beta", "SLOW " + marker("", 0));
  const auto turn = held_turn();
  std::vector<std::string> later;
  for (int i = 1; i <= messages_; ++i) {
    later.push_back(marker("", i));
    EXPECT_NE(send("alpha-psyche", "beta", later.back()).find("SPOOLED:alpha-psyche"),
              std::string::npos);
  }
  const auto wrapper = live::wrapper_pid::read_wrapper_pid("alpha");
  ASSERT_TRUE(wrapper);
  ASSERT_TRUE(platform::terminate_process(*wrapper));
  ASSERT_TRUE(testenv::ends_soon(*wrapper));
  // The turn it waited for ends with nobody to answer.
  release();
  ASSERT_TRUE(testenv::ends_soon(turn));

  EXPECT_EQ(bodies("alpha-psyche"), later);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  // The message of the killed turn was kept on disk: the next wrapper runs
  // it first, as a retry, then the rest in order.
  start("alpha");
  std::vector<std::string> answers = {"got " + marker("", 0)};
  for (const auto& m : later) answers.push_back("got " + m);
  EXPECT_TRUE(wait_for([&] { return bodies("beta").size() >= answers.size(); })) << log("alpha");
  auto stopped = testenv::run_kez({"live", "stop", "alpha"}, options());
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(bodies("beta"), answers);
  std::vector<std::string> seen = {marker("", 0), marker("", 0)};
  seen.insert(seen.end(), later.begin(), later.end());
  EXPECT_EQ(turns(), seen);
  const auto retried = turn_inputs_with(marker("", 0));
  ASSERT_EQ(retried.size(), 2u);
  EXPECT_EQ(
      std::count_if(retried.begin(), retried.end(),
                    [](const std::string& input) {
                      return input.find("[RETRY: this message was given to an earlier turn") !=
                             std::string::npos;
                    }),
      1);
  EXPECT_TRUE(bodies("alpha-psyche").empty());
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A `claude` that never answers holds only its own wrapper: messages wait in
// its Psyche's spool while another agent's Psyche answers; released, every
// one is answered in order; held again, `live stop` ends the wrapper and the
// turn it waits for.
TEST_F(LiveRoad, AHungClaudeHoldsOnlyItsOwnWrapperAndLiveStopEndsBoth) {
  self_perch("alpha");
  self_perch("gamma");
  start("alpha");
  start("gamma");
  hold();
  send("alpha-psyche", "beta", "SLOW " + marker("A", 0));
  held_turn();
  std::vector<std::string> answers = {"got " + marker("A", 0)};
  for (int i = 1; i <= messages_; ++i) {
    EXPECT_NE(send("alpha-psyche", "beta", marker("A", i)).find("SPOOLED:alpha-psyche"),
              std::string::npos);
    answers.push_back("got " + marker("A", i));
  }
  send("gamma-psyche", "delta", marker("G", 1));
  EXPECT_TRUE(wait_for([&] { return !bodies("delta").empty(); })) << log("gamma");
  EXPECT_EQ(bodies("delta"), std::vector<std::string>{"got " + marker("G", 1)});
  EXPECT_EQ(bodies("alpha-psyche").size(), static_cast<std::size_t>(messages_));
  EXPECT_TRUE(bodies("beta").empty());

  release();
  EXPECT_TRUE(wait_for([&] { return bodies("beta").size() >= answers.size(); })) << log("alpha");
  EXPECT_EQ(bodies("beta"), answers);

  hold();
  send("alpha-psyche", "beta", "SLOW " + marker("A", 99));
  const auto turn = held_turn();
  const auto wrapper = live::wrapper_pid::read_wrapper_pid("alpha");
  ASSERT_TRUE(wrapper);
  auto r = testenv::run_kez({"live", "stop", "alpha"}, options());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("WRAPPER_ENDED:alpha"), std::string::npos) << r.err;
  EXPECT_TRUE(testenv::ends_soon(*wrapper));
  EXPECT_TRUE(testenv::ends_soon(turn)) << "the held turn outlived its wrapper";
  // The message of the turn the stop ended waits for the next wrapper.
  const auto waiting = bodies("alpha-psyche");
  ASSERT_EQ(waiting.size(), 1u) << log("alpha");
  EXPECT_NE(waiting[0].find(marker("A", 99)), std::string::npos) << waiting[0];
  // And gets its turn, once, when the agent starts again.
  release();
  start("alpha");
  answers.push_back("got " + marker("A", 99));
  EXPECT_TRUE(wait_for([&] { return bodies("beta").size() >= answers.size(); })) << log("alpha");
  EXPECT_EQ(bodies("beta"), answers);
  EXPECT_TRUE(bodies("alpha-psyche").empty());
  // The other agent's wrapper still runs.
  const auto other = live::wrapper_pid::read_wrapper_pid("gamma");
  ASSERT_TRUE(other);
  EXPECT_TRUE(platform::is_process_alive(*other)) << log("gamma");
}

// Self signs off while its Psyche is in a slow turn: Self's perch is gone by
// the next pass, yet the signoff waiting in the inbox, not the orphan path,
// gives the Psyche its final turn, with Self's final words.
TEST_F(LiveRoad, ASignoffDuringASlowTurnStillGetsTheFinalTurn) {
  self_perch("alpha");
  start("alpha");
  hold();
  send("alpha-psyche", "beta", "SLOW " + marker("", 0));
  held_turn();
  auto r = testenv::run_kez({"live", "signoff", "alpha", "-m", "FINAL-WORDS of alpha"}, options());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("SIGNED_OFF:alpha (psyche notified)"), std::string::npos) << r.err;
  const auto wrapper = live::wrapper_pid::read_wrapper_pid("alpha");
  release();
  if (wrapper) {
    EXPECT_TRUE(testenv::ends_soon(*wrapper)) << log("alpha");
  }
  EXPECT_TRUE(wait_for([&] { return !live::wrapper_pid::read_wrapper_pid("alpha"); }))
      << log("alpha");

  const auto text = log("alpha");
  EXPECT_NE(text.find("INIT_SIGNOFF detected, firing final context save"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Final psyche invocation complete, wrapper exiting"), std::string::npos);
  EXPECT_EQ(text.find("orphan confirmed"), std::string::npos) << text;
  EXPECT_EQ(text.find("entering grace period"), std::string::npos) << text;
  EXPECT_EQ(turn_inputs_with("FINAL-WORDS of alpha").size(), 1u);
  EXPECT_EQ(bodies("beta"), std::vector<std::string>{"got " + marker("", 0)});
  EXPECT_TRUE(bodies("alpha-psyche").empty());
}

// Three senders keep writing to a Psyche whose `claude` fails a turn once,
// hangs past the turn limit once and is killed with its wrapper mid-turn,
// and whose wrapper is killed again between turns: every message is answered
// exactly once.
TEST_F(LiveRoad, ThreeSendersThroughFailuresHangsAndKillsGetEachAnswerOnce) {
  use_fake_claude(std::string(testenv::kFakeClaudeHead) + R"(append {env:KEZ_T_RECORD}/turns {word}
if-input MSG-F once {env:KEZ_T_RECORD}/once-{word} exit 1
if-input MSG-H once {env:KEZ_T_RECORD}/once-{word} sleep-ms 600000
if-input MSG-S if-missing {env:KEZ_T_RECORD}/once-{word} record-pid {env:KEZ_T_RECORD}/slow-pid
if-input MSG-S once {env:KEZ_T_RECORD}/once-{word} sleep-ms 600000
out [[REPLY]]\ngot {word}\n[[/REPLY]]
)");
  self_perch("alpha");
  auto o = options();
  o.env["KEZ_PSYCHE_TURN_LIMIT_SECS"] = "3";
  // Each start puts the last wrapper's log aside: the test keeps them all.
  std::string logs;
  const auto start_with_limit = [&] {
    logs += log("alpha");
    auto r = testenv::run_kez({"live", "start", "alpha"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    started_.push_back("alpha");
  };
  start_with_limit();

  const std::vector<std::string> senders = {"beta", "gamma", "delta"};
  const std::vector<std::string> specials = {"F", "H", "S"};  // fails once, hangs once, killed
  std::map<std::string, std::vector<std::string>> sent;
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < senders.size(); ++k) {
    for (int i = 0; i < 6; ++i) {
      sent[senders[k]].push_back(i == 1 ? marker(specials[k] + senders[k], i)
                                        : marker(senders[k], i));
    }
  }
  for (const auto& sender : senders) {
    threads.emplace_back([&, sender] {
      for (const auto& m : sent[sender]) {
        (void)testenv::run_kez({"send", "alpha-psyche", sender}, options(m));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  // The waits take in the wrapper's own back-offs after the failed and the
  // hung turn (15 s each), which may come before the turn that holds.
  const int hang_ms = 5 * testenv::kHangMs;
  // The wrapper is killed in the turn that holds: its message waits on disk.
  // The senders go on meanwhile; a case that stops here lets them end first.
  const bool held = wait_for([&] { return !read_text(record_ / "slow-pid").empty(); }, hang_ms);
  if (!held) {
    for (auto& thread : threads) thread.join();
  }
  ASSERT_TRUE(held) << log("alpha");
  auto wrapper = live::wrapper_pid::read_wrapper_pid("alpha");
  ASSERT_TRUE(wrapper);
  ASSERT_TRUE(platform::terminate_process(*wrapper));
  ASSERT_TRUE(testenv::ends_soon(*wrapper));
  for (auto& thread : threads) thread.join();
  start_with_limit();

  const auto answered = [&](const std::string& sender) {
    return bodies(sender).size() >= sent[sender].size();
  };
  const auto all_answered = [&] { return std::all_of(senders.begin(), senders.end(), answered); };
  ASSERT_TRUE(wait_for(all_answered, hang_ms)) << log("alpha");

  // Killed again between turns; what comes meanwhile waits in the inbox.
  wrapper = live::wrapper_pid::read_wrapper_pid("alpha");
  ASSERT_TRUE(wrapper);
  ASSERT_TRUE(platform::terminate_process(*wrapper));
  ASSERT_TRUE(testenv::ends_soon(*wrapper));
  for (const auto& sender : senders) {
    sent[sender].push_back(marker(sender, 99));
    send("alpha-psyche", sender, sent[sender].back());
  }
  start_with_limit();
  ASSERT_TRUE(wait_for(all_answered, hang_ms)) << log("alpha");

  for (const auto& sender : senders) {
    std::vector<std::string> expected;
    for (const auto& m : sent[sender]) expected.push_back("got " + m);
    auto got = bodies(sender);
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected) << sender << "\n" << log("alpha");
  }
  logs += log("alpha");
  EXPECT_NE(logs.find("[PSYCHE] the turn passed its limit of 3000 ms"), std::string::npos) << logs;
  EXPECT_NE(logs.find("[RETRY] the turn failed (exit=1, try 1 of 3)"), std::string::npos);
  EXPECT_NE(logs.find("[IN-FLIGHT] a message of "), std::string::npos);
}

// A hand-off successor that is ended before it has taken over (its
// predecessor's limit passed) leaves the Psyche to the wrapper that runs on:
// its own clean-up takes nothing out of service.
TEST_F(LiveRoad, ASuccessorEndedBeforeItTookOverLeavesThePsycheInService) {
  self_perch("alpha");
  start("alpha");
  const auto wrapper = live::wrapper_pid::read_wrapper_pid("alpha");
  ASSERT_TRUE(wrapper);
  auto o = options();
  o.env["ZUT_WRAPPER_HANDOFF"] = "1";
  o.env["KEZ_WRAPPER_PREDECESSOR"] = std::to_string(*wrapper);
  const auto offset = log("alpha").size();
  auto successor =
      testenv::start_kez({"_psyche-wrapper", "--", "alpha", "0", "1", "alpha-psyche-1-12-00"}, o);
  ASSERT_TRUE(wait_for([&] {
    return log("alpha").find("handoff_hydrated=", offset) != std::string::npos;
  })) << log("alpha");
  successor->signal(SIGTERM);
  auto ended = successor->finish();
  EXPECT_NE(log("alpha").find("runs on for this agent; the psyche perch stays in service", offset),
            std::string::npos)
      << log("alpha");
  EXPECT_TRUE(fs::exists(kz::ready_file("alpha-psyche")));
  EXPECT_TRUE(fs::exists(kz::ready_file_at(kz::nested_perch_dir("alpha", "alpha-psyche"))));
  EXPECT_EQ(live::wrapper_pid::read_wrapper_pid("alpha"), wrapper);
  EXPECT_TRUE(platform::is_process_alive(*wrapper));
  // The wrapper that ran on still answers.
  send("alpha-psyche", "beta", marker("", 1));
  EXPECT_TRUE(wait_for([&] { return !bodies("beta").empty(); })) << log("alpha");
}

// A signoff's words and the Psyche's save in its final turn, which comes
// well within the route guard's window: the stored context holds both, and
// so does its last commit.
TEST_F(LiveRoad, ASignoffKeepsBothItsWordsAndThePsychesFinalSave) {
  self_perch("alpha");
  start("alpha");
  auto r = testenv::run_kez({"live", "signoff", "alpha", "-m", "SAVE-ON-SIGNOFF bye for now"},
                            options());
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(wait_for([&] {
    return log("alpha").find("Final psyche invocation complete") != std::string::npos;
  })) << log("alpha");
  const fs::path agent = root() / "agents" / "alpha";
  const std::string stored = read_text(agent / "live_context.md");
  EXPECT_NE(stored.find("PSYCHE-FINAL-SAVE"), std::string::npos) << stored << log("alpha");
  EXPECT_NE(stored.find("## From Self: signoff (written "), std::string::npos) << stored;
  EXPECT_NE(stored.find(")\nSAVE-ON-SIGNOFF bye for now\n"), std::string::npos) << stored;
  EXPECT_EQ(git(agent, {"show", "HEAD:live_context.md"}), common::utf8::trim_end(stored));
}

// What the Psyche writes in the final turn of a signoff is in the store, and
// committed, once the wrapper has ended.
TEST_F(LiveRoad, WhatTheFinalTurnWritesIsStoredAndCommitted) {
  self_perch("alpha");
  start("alpha");
  const auto wrapper = live::wrapper_pid::read_wrapper_pid("alpha");
  auto r = testenv::run_kez({"live", "signoff", "alpha"}, options());
  ASSERT_EQ(r.status, 0) << r.err;
  if (wrapper) {
    EXPECT_TRUE(testenv::ends_soon(*wrapper)) << log("alpha");
  }
  EXPECT_TRUE(wait_for([&] { return !live::wrapper_pid::read_wrapper_pid("alpha"); }))
      << log("alpha");
  ASSERT_NE(log("alpha").find("Final psyche invocation complete"), std::string::npos)
      << log("alpha");

  const std::string live_marker = "FINAL-LIVE";
  const auto agent = root() / "agents" / "alpha";
  const auto project = root() / "projects" / project_;
  EXPECT_TRUE(read_text(agent / "live_context.md").ends_with(live_marker))
      << read_text(agent / "live_context.md");
  EXPECT_TRUE(read_text(project / "alpha.md").ends_with("FINAL-PROJECT"))
      << read_text(project / "alpha.md");
  EXPECT_NE(git(agent, {"show", "HEAD:live_context.md"}).find(live_marker), std::string::npos);
  EXPECT_EQ(git(agent, {"status", "--porcelain", "--", "live_context.md"}), "");
  EXPECT_NE(git(project, {"show", "HEAD:alpha.md"}).find("FINAL-PROJECT"), std::string::npos);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// On a fresh home the start's boot seal and the wrapper's first saves (the
// launch, the session log, the stored context the first commune's turn
// wrote) set up the tracked store at the same time: none of them meets
// another's git lock, and the saved context is committed.
TEST_F(LiveRoad, FreshHomesStartAndCommuneWithoutMeetingAGitLock) {
  // Under wine each life takes over ten seconds: fewer homes there.
#ifdef _WIN32
  constexpr int kHomes = 4;
#else
  constexpr int kHomes = 20;
#endif
  const int homes = testenv::count_from_env("KEZ_FAULT_FRESH_HOMES", kHomes);
  testenv::write_file(record_ / "save", "");
  for (int i = 0; i < homes; ++i) {
    const fs::path home = tmp_.path() / ("fresh" + std::to_string(i));
    testenv::ScopedEnv zut_home("ZUT_HOME", platform::path_utf8(home));
    auto o = options(marker("F", i));
    o.env["ZUT_HOME"] = platform::path_utf8(home);
    self_perch("alpha");
    auto started = testenv::run_kez({"live", "start", "alpha"}, o);
    ASSERT_EQ(started.status, 0) << started.err;
    auto communed = testenv::run_kez({"live", "commune", "alpha"}, o);
    EXPECT_EQ(communed.status, 0) << communed.err;
    const auto saved = [&] {
      auto committed =
          testenv::run(testenv::program_on_path("git"),
                       {"--git-dir=" + platform::path_utf8(home / "psyches/tracked/seed"), "show",
                        "a-alpha:live_context.md"},
                       kez_options());
      return committed.status == 0 && committed.out.find(marker("F", i)) != std::string::npos;
    };
    EXPECT_TRUE(wait_for(saved)) << i << "\n" << log("alpha");
    auto stopped = testenv::run_kez({"live", "stop", "alpha"}, o);
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    const std::string text = log("alpha");
    for (const char* lock_error : {"could not lock", "index.lock", "Unable to create"}) {
      EXPECT_EQ(text.find(lock_error), std::string::npos) << i << " " << lock_error << "\n" << text;
    }
  }
}

}  // namespace
