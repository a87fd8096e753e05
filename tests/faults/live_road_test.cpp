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

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/home/kezery.hpp"
#include "common/msg/spool.hpp"
#include "live/wrapper/log.hpp"
#include "live/wrapper_pid_file.hpp"
#include "platform/process.hpp"
#include "support/fault_load.hpp"
#include "support/live_home.hpp"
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
// SLOW until `release` exists, and answers the sender with the marker.
const char* kFakeClaude = R"SH(#!/bin/sh
d="$KEZ_T_RECORD"
input=$(cat)
case " $* " in
  *" stream-json "*)
    echo '{"type":"system","subtype":"init","session_id":"12345678-1234-1234-1234-123456789012"}'
    echo '{"type":"result","result":"ready"}'
    exit 0;;
esac
printf '%s\n' "$input" > "$d/turn.$$"
m=$(printf '%s\n' "$input" | grep -o 'MSG-[A-Za-z0-9]*' | head -n 1)
printf '%s\n' "${m:-none}" >> "$d/turns"
case "$input" in
  *SLOW*)
    echo $$ > "$d/slow-pid"
    while [ ! -e "$d/release" ]; do sleep 0.05; done;;
esac
if [ -f "$d/save" ]; then
  printf '<live-context>%s</live-context>\n<project-context>P</project-context>\n' "$m" \
    > "$ZUT_HOME/psyches/tracked/agents/alpha/live_context.md"
fi
printf '[[REPLY]]\ngot %s\n[[/REPLY]]\n' "$m"
)SH";

std::string marker(const std::string& prefix, int i) {
  std::string out = "MSG-";
  out += prefix;
  out += std::to_string(i);
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class LiveRoad : public testenv::LiveHome {
 protected:
  fs::path record_ = tmp_.path() / "record";
  fs::path bin_ = tmp_.path() / "bin";
  std::vector<std::string> started_;
  const int messages_ = testenv::count_from_env("KEZ_FAULT_LIVE_MESSAGES", 5);

  void SetUp() override {
    LiveHome::SetUp();
    fs::create_directories(record_);
    fs::create_directories(bin_);
    testenv::write_script(bin_ / "claude", kFakeClaude);
  }
  void TearDown() override {
    // Whatever a failed test left running ends here.
    for (const auto& id : started_) testenv::run_kez({"live", "stop", id}, options());
    release();
  }

  testenv::RunOptions options(const std::string& input = "") {
    auto o = kez_options();
    o.env["PATH"] = bin_.string() + ":/usr/bin:/bin";
    o.env["KEZ_T_RECORD"] = record_.string();
    o.input = input;
    return o;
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
  static bool wait_for(const std::function<bool()>& done) {
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(testenv::kHangMs);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  std::string log(const std::string& id) { return read_text(live::wrapper::wrapper_log_path(id)); }
  std::vector<std::string> turns() { return lines_of(read_text(record_ / "turns")); }
  // The bodies of what waits in the spool of `id`, oldest first.
  std::vector<std::string> bodies(const std::string& id) {
    std::vector<std::string> out;
    if (!fs::exists(kz::kezery_dir() / id / "spool.db")) return out;
    auto rows = common::spool::peek_all(id, kz::kezery_dir());
    if (!rows) return out;
    for (const auto& row : *rows) out.push_back(row.body);
    return out;
  }
  // The inputs of the turns that held `text`.
  std::vector<std::string> turn_inputs_with(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(record_)) {
      if (!entry.path().filename().string().starts_with("turn.")) continue;
      auto input = read_text(entry.path());
      if (input.find(text) != std::string::npos) out.push_back(input);
    }
    return out;
  }
  // What a writer killed part-way could leave behind in the home.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(home_path_)) {
      const auto name = entry.path().filename().string();
      if (name == "index.lock" || name.find(".tmp.") != std::string::npos) {
        out.push_back(entry.path().string());
      }
    }
    return out;
  }
};

TEST_F(LiveRoad, AWrapperKilledMidTurnLeavesEveryLaterMessageForTheNextOne) {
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
  ASSERT_EQ(::kill(static_cast<pid_t>(*wrapper), SIGKILL), 0);
  ASSERT_TRUE(testenv::ends_soon(*wrapper));
  // The turn it waited for ends with nobody to answer.
  release();
  ASSERT_TRUE(testenv::ends_soon(turn));

  EXPECT_EQ(bodies("alpha-psyche"), later);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  start("alpha");
  std::vector<std::string> answers;
  for (const auto& m : later) answers.push_back("got " + m);
  EXPECT_TRUE(wait_for([&] { return bodies("beta").size() >= answers.size(); })) << log("alpha");
  auto stopped = testenv::run_kez({"live", "stop", "alpha"}, options());
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(bodies("beta"), answers);
  std::vector<std::string> seen = {marker("", 0)};
  seen.insert(seen.end(), later.begin(), later.end());
  EXPECT_EQ(turns(), seen);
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

// On a fresh home the start's boot seal and the wrapper's first saves (the
// launch, the session log, the stored context the first commune's turn
// wrote) set up the tracked store at the same time: none of them meets
// another's git lock, and the saved context is committed.
TEST_F(LiveRoad, FreshHomesStartAndCommuneWithoutMeetingAGitLock) {
  const int homes = testenv::count_from_env("KEZ_FAULT_FRESH_HOMES", 20);
  testenv::write_file(record_ / "save", "");
  for (int i = 0; i < homes; ++i) {
    const fs::path home = tmp_.path() / ("fresh" + std::to_string(i));
    testenv::ScopedEnv zut_home("ZUT_HOME", home.string());
    auto o = options(marker("F", i));
    o.env["ZUT_HOME"] = home.string();
    self_perch("alpha");
    auto started = testenv::run_kez({"live", "start", "alpha"}, o);
    ASSERT_EQ(started.status, 0) << started.err;
    auto communed = testenv::run_kez({"live", "commune", "alpha"}, o);
    EXPECT_EQ(communed.status, 0) << communed.err;
    const auto saved = [&] {
      auto committed = testenv::run(testenv::program_on_path("git"),
                                    {"--git-dir=" + (home / "psyches/tracked/seed").string(),
                                     "show", "a-alpha:live_context.md"},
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
