#include "live/wrapper/main_loop.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/home/kezery.hpp"
#include "common/home/perches.hpp"
#include "common/msg/delivery.hpp"
#include "common/msg/spool.hpp"
#include "common/records/types.hpp"
#include "kez/poll_support.hpp"
#include "live/wrapper/echo_fire.hpp"
#include "live/wrapper/file_drop.hpp"
#include "live/wrapper/lifecycle.hpp"
#include "live/wrapper/markers.hpp"
#include "live/wrapper/orphan.hpp"
#include "live/wrapper_pid_file.hpp"
#include "live/wrapper_state_file.hpp"
#include "platform/process.hpp"
#include "support/live_home.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace w = live::wrapper;
using testenv::read_text;
using testenv::ScopedEnv;

const std::string kSession = "12345678-1234-1234-1234-123456789012";
const std::string kSelfSession = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

// The wrapper's own executable, played from a queue: the n-th `poll` prints
// q/<n>.out and ends with q/<n>.code (0 when absent); once the queue is
// empty it prints nothing. Before answering it runs q/<n>.sh when present.
// Every call's arguments are recorded, one file per call; `_echo-commune`
// runs echo.sh when present.
const char* kFakeExe = R"SH(#!/bin/sh
d="$KEZ_T_RECORD"
if [ "$1" = "_echo-commune" ]; then
  printf '%s\n' "$@" > "$d/echo.$$"
  [ -f "$d/echo.sh" ] && sh "$d/echo.sh"
  exit 0
fi
n=$(($(cat "$d/polls" 2>/dev/null || echo 0) + 1))
echo "$n" > "$d/polls"
printf '%s\n' "$@" > "$d/poll-args.$n"
[ -f "$d/q/$n.sh" ] && sh "$d/q/$n.sh"
[ -f "$d/q/$n.out" ] && cat "$d/q/$n.out"
exit "$(cat "$d/q/$n.code" 2>/dev/null || echo 0)"
)SH";

// `claude`: a fresh launch (streamed output) prints its session first; a
// resumed run prints `reply` and ends with `status`. Every run's input is
// recorded.
const char* kFakeClaude = R"SH(#!/bin/sh
d="$KEZ_T_RECORD"
n=$(($(cat "$d/runs" 2>/dev/null || echo 0) + 1))
echo "$n" > "$d/runs"
printf '%s\n' "$@" > "$d/args.$n"
cat > "$d/stdin.$n"
case " $* " in
  *" stream-json "*)
    echo '{"type":"system","subtype":"init","session_id":"12345678-1234-1234-1234-123456789012"}'
    echo '{"type":"result","result":"ready"}'
    exit 0;;
esac
[ -f "$d/reply" ] && cat "$d/reply"
exit "$(cat "$d/status" 2>/dev/null || echo 0)"
)SH";

class WrapperLoop : public testenv::LiveHome {
 protected:
  fs::path record_ = tmp_.path() / "record";
  fs::path bin_ = tmp_.path() / "bin";
  std::unique_ptr<ScopedEnv> path_;
  ScopedEnv record_env_{"KEZ_T_RECORD", record_.string()};
  ScopedEnv trace_{"ZUT_TRACE", "1"};
  ScopedEnv plugin_root_{"CLAUDE_PLUGIN_ROOT", std::nullopt};
  w::WrapperState state_;
  int queued_ = 0;

  void SetUp() override {
    use_repo("demo_project");
    fs::create_directories(record_ / "q");
    fs::create_directories(bin_);
    testenv::write_script(bin_ / "claude", kFakeClaude);
    testenv::write_script(bin_ / "kez", kFakeExe);
    write(tmp_.path() / "psyche.md", "STANDING-INSTRUCTIONS");
    path_ = std::make_unique<ScopedEnv>("PATH", bin_.string() + ":/usr/bin:/bin");
    auto made = w::new_wrapper_state("alpha", 0, 1, "alpha-psyche-1-12-00");
    ASSERT_TRUE(made) << made.error();
    state_ = *made;
    state_.exe = bin_ / "kez";
    state_.orphan_grace = std::chrono::milliseconds(200);
    worktree("alpha");
    // Self, alive (this test process is its Claude Code process), working
    // in the repository; the Psyche in service in both folders.
    auto info = common::types::InfoJson::create(
        "alpha", "listen", 0, kSelfSession, common::types::PerchState::Live,
        static_cast<std::uint32_t>(::getpid()), repo_.string());
    info.pid = common::types::PidValue::text("BUSY");
    perch(common::kezery::perch_dir("alpha"), info.to_json());
    perch(common::kezery::nested_perch_dir("alpha", "alpha-psyche"), "{}");
    perch(common::kezery::perch_dir("alpha-psyche"), "{}");
  }
  void perch(const fs::path& dir, const std::string& record) {
    fs::create_directories(dir);
    write(dir / "info.json", record);
    write(dir / "ready", "");
  }
  // The next inner poll's output, exit code and script.
  void queue(const std::string& out, int code = 0, const std::string& script = "") {
    ++queued_;
    const auto base = record_ / "q" / std::to_string(queued_);
    write(fs::path(base.string() + ".out"), out);
    write(fs::path(base.string() + ".code"), std::to_string(code));
    if (!script.empty()) write(fs::path(base.string() + ".sh"), script);
  }
  void answer(const std::string& reply, int status = 0) {
    write(record_ / "reply", reply);
    write(record_ / "status", std::to_string(status));
  }
  int count(const std::string& name) {
    auto text = read_text(record_ / name);
    return text.empty() ? 0 : std::stoi(text);
  }
  std::string log() { return read_text(state_.log_path); }
  std::vector<common::spool::SpoolRow> spooled(const std::string& perch) {
    auto rows = common::spool::peek_all(perch, common::kezery::kezery_dir());
    return rows ? *rows : std::vector<common::spool::SpoolRow>{};
  }
  bool nested_ready() { return fs::exists(w::psyche_ready_file(state_)); }
};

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
  // The clean-up took the Psyche out of service in both folders.
  EXPECT_FALSE(nested_ready());
  EXPECT_FALSE(fs::exists(common::kezery::ready_file("alpha-psyche")));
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

TEST_F(WrapperLoop, ASignoffEnvelopeRunsTheFinalTurnAndEndsTheLoop) {
  queue("<EVENT type=\"init_signoff\" timestamp=\"t\">Signoff initiated by Self</EVENT>");
  queue("<EVENT type=\"msg\" from=\"beta\">never read</EVENT>");
  answer("[[REPLY]]\nnot delivered\n[[/REPLY]]");
  w::run(state_);
  EXPECT_EQ(count("polls"), 1);
  EXPECT_EQ(count("runs"), 2);
  EXPECT_NE(read_text(record_ / "stdin.2").find("Signoff initiated by Self"), std::string::npos);
  EXPECT_NE(log().find("Final psyche invocation complete, wrapper exiting"), std::string::npos);
  EXPECT_TRUE(spooled("beta").empty());
  EXPECT_FALSE(nested_ready());
}

TEST_F(WrapperLoop, WithoutAPeriodThePollWatchesAndTheLoopNoticesSelfIsGone) {
  const auto self_ready = common::kezery::ready_file("alpha");
  queue("PULSE_TRIGGER alpha-psyche\n");
  queue("PULSE_TRIGGER alpha-psyche\n");
  queue("PULSE_TRIGGER alpha-psyche\n");
  // Self's session ends while the fourth poll waits.
  queue("PULSE_TRIGGER alpha-psyche\n", 0, "rm -f '" + self_ready.string() + "'");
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

TEST_F(WrapperLoop, AFireRequestFromSelfStartsAForcedEchoCommuneWithoutATurn) {
  queue("<EVENT type=\"msg\" from=\"alpha\">FIRE_ECHO_COMMUNE_NOW prior_session=" + kSelfSession +
        " forward_to_self=true source=compact</EVENT>");
  w::run(state_);
  EXPECT_EQ(count("runs"), 1);
  std::string echo;
  for (int i = 0; i < 600 && echo.empty(); ++i) {
    for (const auto& entry : fs::directory_iterator(record_)) {
      if (entry.path().filename().string().starts_with("echo.")) echo = read_text(entry.path());
    }
    if (echo.empty()) usleep(100000);
  }
  EXPECT_EQ(echo, "_echo-commune\n--force\n--forward-to-self\n" + kSelfSession +
                      "\nalpha\nalpha-psyche\n");
}

// ---- the orphan path ----

// Self's liveness, from its flat perch: `ready`, the Claude Code process
// (parent_pid) before the poll's pid, and no pid information as alive.
TEST_F(WrapperLoop, SelfLivenessFromItsPerch) {
  const auto live = static_cast<std::uint32_t>(::getpid());
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const auto reaped = static_cast<std::uint32_t>(child);
  struct Case {
    bool ready;
    std::optional<std::uint32_t> parent;
    std::optional<std::uint32_t> pid;  // nothing: "BUSY"
    bool alive;
  };
  const Case cases[] = {
      {true, live, std::nullopt, true}, {true, reaped, live, false},
      {true, live, reaped, true},       {true, std::nullopt, std::nullopt, true},
      {true, std::nullopt, live, true}, {true, std::nullopt, reaped, false},
      {false, live, live, false},       {false, std::nullopt, std::nullopt, false},
  };
  const auto perch_dir = common::kezery::perch_dir("alpha");
  for (const auto& c : cases) {
    auto info =
        common::types::InfoJson::create("alpha", "listen", 0, kSelfSession,
                                        common::types::PerchState::Live, c.parent, repo_.string());
    info.pid =
        c.pid ? common::types::PidValue::number(*c.pid) : common::types::PidValue::text("BUSY");
    write(perch_dir / "info.json", info.to_json());
    if (c.ready) {
      write(perch_dir / "ready", "");
    } else {
      fs::remove(perch_dir / "ready");
    }
    EXPECT_EQ(w::self_is_alive("alpha"), c.alive)
        << c.ready << " " << c.parent.value_or(0) << " " << c.pid.value_or(0);
  }
  // With `ready` and no readable record at all: alive.
  write(perch_dir / "ready", "");
  write(perch_dir / "info.json", "{not json");
  EXPECT_TRUE(w::self_is_alive("alpha"));
  EXPECT_EQ(w::read_self_session_uuid_from_info("alpha"), std::nullopt);
  fs::remove(perch_dir / "info.json");
  EXPECT_TRUE(w::self_is_alive("alpha"));
  EXPECT_EQ(w::read_self_session_uuid_from_info("alpha"), std::nullopt);
}

TEST(OrphanFire, ArgumentsAreFixedOptionsAndPlainValues) {
  EXPECT_EQ(
      w::build_orphan_fire_args("test-uuid-1234-aaaa-bbbb-cccccccccccc", "test-self",
                                "test-self-psyche"),
      (std::vector<std::string>{"_echo-commune", "--force", "test-uuid-1234-aaaa-bbbb-cccccccccccc",
                                "test-self", "test-self-psyche"}));
  EXPECT_EQ(w::build_orphan_fire_args("--forward-to-self", "x", "y"),
            (std::vector<std::string>{"_echo-commune", "--force", "--forward-to-self", "x", "y"}));
  EXPECT_EQ(w::build_orphan_fire_args("", "", ""),
            (std::vector<std::string>{"_echo-commune", "--force", "", "", ""}));
  EXPECT_TRUE(w::classify_orphan_return(true));
  EXPECT_FALSE(w::classify_orphan_return(false));
}

TEST(OrphanFire, DispatchReportsCountsFailureAndAHangPastItsLimit) {
  testenv::TempDir tmp;
  using K = w::DispatchOutcome::Kind;
  const auto limit = std::chrono::milliseconds(testenv::kHangMs);
  auto missing = w::dispatch_orphan_fire(tmp.path() / "missing", {"a"}, limit);
  EXPECT_EQ(missing.kind, K::SpawnFailed);
  EXPECT_FALSE(missing.error.empty());

  testenv::write_script(tmp.path() / "talk", "#!/bin/sh\nprintf 12345\nprintf ab >&2\nexit 3\n");
  auto talk = w::dispatch_orphan_fire(tmp.path() / "talk", {}, limit);
  EXPECT_EQ(talk.kind, K::Captured);
  EXPECT_EQ(talk.exit_code, 3);
  EXPECT_EQ(talk.stdout_bytes, 5u);
  EXPECT_EQ(talk.stderr_bytes, 2u);

  // A summary run that never ends would hold the wrapper for good.
  testenv::write_script(tmp.path() / "hang", "#!/bin/sh\nsleep 600\n");
  auto hang = w::dispatch_orphan_fire(tmp.path() / "hang", {}, std::chrono::milliseconds(300));
  EXPECT_EQ(hang.kind, K::TimedOut);
}

class WrapperOrphan : public WrapperLoop {
 protected:
  void SetUp() override {
    WrapperLoop::SetUp();
    state_.session_uuid = kSession;
    // The last echo commune delivers its brief to the Psyche, as the real
    // one does.
    write(record_ / "echo.sh",
          "printf '%s' '<EVENT type=\"echo_commune\" from=\"alpha-psyche\">"
          "BRIEF-OF-LAST-WORK</EVENT>' | '" +
              testenv::kez_binary().string() + "' send alpha-psyche alpha-psyche\n");
    fs::remove(common::kezery::ready_file("alpha"));  // Self's session has ended
  }
  std::string echo_args() {
    for (const auto& entry : fs::directory_iterator(record_)) {
      if (entry.path().filename().string().starts_with("echo.") &&
          entry.path().filename() != "echo.sh") {
        return read_text(entry.path());
      }
    }
    return "";
  }
};

// Self gone for good: the last echo commune (blocking, for the Psyche alone),
// the grace, then the signoff left in the inbox and the Psyche's final turn
// with the brief and the envelope, all before the loop ends.
TEST_F(WrapperOrphan, AConfirmedDeathGivesThePsycheItsBriefAndItsFinalTurn) {
  EXPECT_TRUE(w::check_orphan(state_));
  EXPECT_EQ(echo_args(), "_echo-commune\n--force\n" + kSelfSession + "\nalpha\nalpha-psyche\n");
  ASSERT_EQ(count("runs"), 1);
  const auto prompt = read_text(record_ / "stdin.1");
  const auto brief = prompt.find("BRIEF-OF-LAST-WORK");
  const auto signoff = prompt.find("Signoff initiated by Self");
  ASSERT_NE(brief, std::string::npos) << prompt;
  ASSERT_NE(signoff, std::string::npos) << prompt;
  EXPECT_LT(brief, signoff);
  // What the path left in the inbox was taken by the final turn: no later
  // generation finds it.
  EXPECT_TRUE(spooled("alpha-psyche").empty());

  const auto text = log();
  const std::vector<std::string> order = {
      "[ECHO-FIRE] orphan-path: spawning _echo-commune --force",
      "[ECHO-FIRE] orphan-path: exit=0",
      "entering grace period before INIT_SIGNOFF",
      "Self parent confirmed gone after grace period, delivering INIT_SIGNOFF",
      "INIT_SIGNOFF detected, firing final context save",
      "Final psyche invocation complete, wrapper exiting",
  };
  std::size_t at = 0;
  for (const auto& line : order) {
    at = text.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << text;
  }
}

TEST_F(WrapperOrphan, ASelfBackWithinTheGraceLeavesNoSignoff) {
  const auto ready = common::kezery::ready_file("alpha");
  std::thread back([&] {
    // Back once the grace has begun, whatever the echo commune took.
    for (int i = 0; i < 6000 && log().find("entering grace period") == std::string::npos; ++i) {
      usleep(10000);
    }
    write(ready, "");
  });
  state_.orphan_grace = std::chrono::seconds(5);
  EXPECT_FALSE(w::check_orphan(state_));
  back.join();
  EXPECT_NE(log().find("Self parent recovered during grace period, continuing normally"),
            std::string::npos);
  EXPECT_FALSE(echo_args().empty());  // the echo commune has already run
  EXPECT_EQ(count("runs"), 0);
  // Only the brief waits for the next poll; no signoff envelope.
  auto rows = spooled("alpha-psyche");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].body.find("BRIEF-OF-LAST-WORK"), std::string::npos);
}

TEST_F(WrapperOrphan, WithoutASessionOrAPsycheInServiceNothingIsRunOrLeft) {
  // No session id on record: no echo commune; the Psyche out of service: no
  // envelope and no final turn; Self is gone all the same.
  auto info = common::types::InfoJson::create(
      "alpha", "listen", 0, "", common::types::PerchState::Live, std::nullopt, repo_.string());
  write(common::kezery::perch_dir("alpha") / "info.json", info.to_json());
  fs::remove(w::psyche_ready_file(state_));
  EXPECT_TRUE(w::check_orphan(state_));
  EXPECT_NE(log().find("[ECHO-FIRE] orphan-path: no Self info.json.session_id; skipping "
                       "echo-commune"),
            std::string::npos);
  EXPECT_TRUE(echo_args().empty());
  EXPECT_EQ(count("runs"), 0);
  EXPECT_TRUE(spooled("alpha-psyche").empty());
}

TEST_F(WrapperOrphan, AHungEchoCommuneIsEndedAndThePathGoesOn) {
  write(record_ / "echo.sh", "sleep 600\n");
  state_.orphan_fire_limit = std::chrono::milliseconds(300);
  EXPECT_TRUE(w::check_orphan(state_));
  EXPECT_NE(log().find("[ECHO-FIRE] orphan-path: timed out after 300 ms"), std::string::npos);
  EXPECT_EQ(count("runs"), 1);
  EXPECT_NE(read_text(record_ / "stdin.1").find("Signoff initiated by Self"), std::string::npos);
}

// ---- hand-off to a newer installed executable ----

TEST(Handoff, TheSuccessorGetsTheConfiguredArguments) {
  w::WrapperState state;
  state.self_id = "alpha";
  state.period = 1200;
  state.gen = 3;
  state.session_name = "alpha-psyche-3-14-30";
  state.next_pulse_override = 60;  // one poll only: never the successor's period
  EXPECT_EQ(w::successor_args(state),
            (std::vector<std::string>{"_psyche-wrapper", "--", "alpha", "1200", "3",
                                      "alpha-psyche-3-14-30"}));
}

// The real wrapper process, with a newer version installed in Claude Code's
// plug-in cache (its manifest in the configuration folder of the fixture).
class WrapperHandoff : public WrapperLoop {
 protected:
  fs::path install_ = tmp_.path() / "claude" / "plugins" / "cache" / "dostra" / "zut" / "99.0.0";
  fs::path target_ = install_ / "bin" / "kez";
  std::optional<platform::Pid> successor_;

  void SetUp() override {
    WrapperLoop::SetUp();
    fs::create_directories(install_ / "bin");
    write(tmp_.path() / "claude" / "plugins" / "installed_plugins.json",
          R"({"version": 2, "plugins": {"zut@dostra": [{"scope": "user", "installPath": ")" +
              install_.string() + R"(", "version": "99.0.0"}]}})");
  }
  void TearDown() override {
    if (successor_ && platform::is_process_alive(*successor_)) {
      (void)platform::terminate_process(*successor_);
    }
  }
  testenv::RunResult run_wrapper() {
    return testenv::run_kez({"_psyche-wrapper", "--", "alpha", "0", "1", "alpha-psyche-1-12-00"});
  }
};

TEST_F(WrapperHandoff, TheSuccessorTakesTheSessionAndTheOldWrapperLeavesEverythingInService) {
  fs::copy_file(testenv::kez_binary(), target_);
  fs::permissions(target_, fs::perms::owner_all);
  auto old = run_wrapper();
  EXPECT_EQ(old.status, 0) << old.err;
  successor_ = live::wrapper_pid::read_wrapper_pid("alpha");
  ASSERT_TRUE(successor_) << log();
  EXPECT_TRUE(platform::is_process_alive(*successor_));
  EXPECT_TRUE(nested_ready());
  EXPECT_TRUE(fs::exists(common::kezery::ready_file("alpha-psyche")));
  const auto text = log();
  const std::vector<std::string> order = {
      "handoff_hydrated=false",
      "HANDOFF wrapper: new target=" + target_.string(),
      "wrapper started gen=1 session=alpha-psyche-1-12-00 handoff_hydrated=true",
      "HANDOFF: skipping init_session, rehydrated from wrapper-state.json",
  };
  std::size_t at = 0;
  for (const auto& line : order) {
    at = text.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << text;
  }
  EXPECT_NE(text.find("HANDOFF wrapper: new pid=" + std::to_string(*successor_) + ", exiting"),
            std::string::npos);
  EXPECT_EQ(count("runs"), 1);  // the first wrapper's launch; the successor resumes it
  auto published = live::wrapper_state::read_wrapper_state("alpha-psyche");
  ASSERT_TRUE(published);
  EXPECT_EQ(published->session_uuid, kSession);
  EXPECT_EQ(published->gen, 1u);

  // The successor serves the Psyche: a signoff reaches its final turn.
  common::delivery::deliver_body_anonymous(
      "alpha-psyche",
      "<EVENT type=\"init_signoff\" timestamp=\"t\">Signoff initiated by Self</EVENT>");
  for (int i = 0; i < 600 && platform::is_process_alive(*successor_); ++i) usleep(100000);
  EXPECT_FALSE(platform::is_process_alive(*successor_));
  EXPECT_EQ(count("runs"), 2);
  EXPECT_NE(read_text(record_ / "args.2").find(kSession), std::string::npos);
  EXPECT_FALSE(nested_ready());
}

TEST_F(WrapperHandoff, ASuccessorThatDiesAtStartLeavesTheOldWrapperRunning) {
  testenv::write_script(target_, "#!/bin/sh\nexit 1\n");
  auto old = run_wrapper();
  EXPECT_EQ(old.status, 0) << old.err;
  const auto text = log();
  EXPECT_NE(text.find("ended before it took over"), std::string::npos) << text;
  EXPECT_NE(text.find("HANDOFF wrapper: spawn failed, continuing as self"), std::string::npos);
  // It went on polling (each poll deferring to the broken successor) until
  // its own loop ended and cleaned up.
  EXPECT_NE(text.find("poll iteration 3 starting"), std::string::npos);
  EXPECT_NE(text.find("safety backstop"), std::string::npos);
  EXPECT_EQ(text.find("handoff_hydrated=true"), std::string::npos);
  EXPECT_FALSE(live::wrapper_pid::read_wrapper_pid("alpha"));
  EXPECT_FALSE(nested_ready());
}

// The loop's answer to whom a REPLY goes.
TEST(ReplyTarget, SenderOrSelf) {
  w::WrapperState state;
  state.self_id = "alpha";
  state.psyche_id = "alpha-psyche";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<EVENT type=\"msg\" from=\"beta\">hi</EVENT>", "beta"},
      {"<EVENT type=\"msg\" from=\"\">hi</EVENT>", "alpha"},
      {"<EVENT type=\"commune\" timestamp=\"t\">c</EVENT>", "alpha"},
      {"PULSE_TRIGGER alpha-psyche", "alpha"},
      // An echo-commune brief comes from the Psyche's own id: answering it
      // there would feed the Psyche its own words.
      {"<EVENT type=\"echo_commune\" from=\"alpha-psyche\">brief</EVENT>", "alpha"},
      {"<EVENT type=\"msg\" from=\"alpha-psyche\">x</EVENT>", "alpha"},
  };
  for (const auto& [msg, target] : cases) EXPECT_EQ(w::reply_target(state, msg), target) << msg;
}

TEST(Markers, ParsesBlocksInOrder) {
  using M = std::vector<w::Marker>;
  const std::vector<std::pair<std::string, M>> cases = {
      {"", {}},
      {"just prose", {}},
      {"[[REPLY]]\nhi\n[[/REPLY]]", {{"REPLY", "hi"}}},
      {"a\n  [[REPLY]]  \r\n line one\r\n\n line two \n[[/REPLY]]\nb\n[[NOTIFY]]\nn\n[[/NOTIFY]]",
       {{"REPLY", "line one\n\n line two"}, {"NOTIFY", "n"}}},
      // The closer must name the same type; an unclosed block runs to the end.
      {"[[REPLY]]\nx\n[[/NOTIFY]]\ny", {{"REPLY", "x\n[[/NOTIFY]]\ny"}}},
      {"[[NOTE_TO_X]]\nz\n[[/NOTE_TO_X]]", {{"NOTE_TO_X", "z"}}},
      {"[[REPLY]]\n   \n[[/REPLY]]", {}},
      {"[[reply]]\nlower\n[[/reply]]", {}},
      {"inline [[REPLY]] not a block", {}},
  };
  for (const auto& [reply, expected] : cases) EXPECT_EQ(w::parse_markers(reply), expected) << reply;
}

TEST(Cadence, DecisionByAgeAndWindow) {
  using K = w::EchoFireDecision::Kind;
  using std::chrono::seconds;
  struct Case {
    bool present;
    std::optional<seconds> age;
    seconds window;
    K kind;
    seconds remaining;
  };
  const std::vector<Case> cases = {
      {false, std::nullopt, seconds(900), K::SkipNoSentinel, seconds(0)},
      {false, seconds(5000), seconds(900), K::SkipNoSentinel, seconds(0)},
      {true, std::nullopt, seconds(900), K::Fire, seconds(0)},
      {true, seconds(900), seconds(900), K::Fire, seconds(0)},
      {true, seconds::max(), seconds(900), K::Fire, seconds(0)},
      {true, seconds(0), seconds(0), K::Fire, seconds(0)},
      {true, seconds(899), seconds(900), K::SkipSentinelFresh, seconds(1)},
      {true, seconds(0), seconds(900), K::SkipSentinelFresh, seconds(900)},
  };
  for (const auto& c : cases) {
    auto d = w::echo_fire_decision_for_age(c.present, c.age, c.window);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.remaining, c.remaining);
  }
  EXPECT_EQ(w::cadence_override_seconds(seconds(60)), 60u);    // 14 minutes old
  EXPECT_EQ(w::cadence_override_seconds(seconds(300)), 300u);  // 10 minutes old
  EXPECT_EQ(w::cadence_override_seconds(seconds(1)), 60u);     // 899 s old
}

TEST(Cadence, InnerArguments) {
  EXPECT_EQ(w::build_inner_argv("uuid-c", "self-c", "psyche-c", false, false),
            (std::vector<std::string>{"_echo-commune", "uuid-c", "self-c", "psyche-c"}));
  EXPECT_EQ(w::build_inner_argv("uuid-f", "self-f", "psyche-f", true, true),
            (std::vector<std::string>{"_echo-commune", "--force", "--forward-to-self", "uuid-f",
                                      "self-f", "psyche-f"}));
}

TEST_F(WrapperLoop, ACadenceFiringRemovesTheSentinelSoItFiresOnce) {
  const auto sentinel = w::cadence_sentinel_path(state_);
  write(sentinel, "");
  EXPECT_EQ(w::echo_fire_decision(sentinel, std::chrono::seconds(900)).kind,
            w::EchoFireDecision::Kind::SkipSentinelFresh);
  w::fire_echo_commune_if_due(state_);
  ASSERT_TRUE(state_.next_pulse_override);
  EXPECT_GE(*state_.next_pulse_override, 60u);
  EXPECT_LE(*state_.next_pulse_override, 900u);
  EXPECT_TRUE(fs::exists(sentinel));

  state_.next_pulse_override.reset();
  w::fire_echo_commune_if_due(state_, std::chrono::seconds(0));
  EXPECT_FALSE(fs::exists(sentinel));
  w::fire_echo_commune_if_due(state_, std::chrono::seconds(0));
  EXPECT_FALSE(state_.next_pulse_override);
  int fired = 0;
  for (int i = 0; i < 600; ++i) {
    fired = 0;
    for (const auto& entry : fs::directory_iterator(record_)) {
      if (entry.path().filename().string().starts_with("echo.")) {
        ++fired;
        EXPECT_EQ(read_text(entry.path()),
                  "_echo-commune\n" + kSelfSession + "\nalpha\nalpha-psyche\n");
      }
    }
    if (fired > 0) break;
    usleep(100000);
  }
  EXPECT_EQ(fired, 1);
}

// ---- drop files ----

class WrapperDrops : public WrapperLoop {
 protected:
  void SetUp() override {
    WrapperLoop::SetUp();
    state_.session_uuid = kSession;
  }
  fs::path drop(const std::string& kind, const std::string& body) {
    auto file = drop_file("alpha", kind);
    fs::create_directories(file.parent_path());
    write(file, body);
    return file;
  }
  std::string live_context() { return read_text(worktree("alpha") / "live_context.md"); }
};

TEST_F(WrapperDrops, ACommuneIsConsumedAfterStatusZeroAndKeptAfterAFailure) {
  const auto file = drop("commune", "<live-context>commune-marker</live-context>");
  answer("ok", 1);
  EXPECT_EQ(w::process_file_drop(state_, "commune", file.string()), w::FileDropOutcome::Continue);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_NE(log().find("exit=1 (will retry on next consume)"), std::string::npos);
  // Routed before the Psyche saw it, whatever the turn did.
  EXPECT_NE(live_context().find("commune-marker"), std::string::npos);
  EXPECT_NE(read_text(record_ / "stdin.1").find("commune-marker"), std::string::npos);

  answer("ok", 0);
  EXPECT_EQ(w::process_file_drop(state_, "commune", file.string()), w::FileDropOutcome::Continue);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_NE(log().find("(deleted)"), std::string::npos);
  // A late notice for the same drop finds it gone and runs nothing.
  EXPECT_EQ(w::process_file_drop(state_, "commune", file.string()), w::FileDropOutcome::Continue);
  EXPECT_EQ(count("runs"), 2);
  EXPECT_NE(log().find("(file gone)"), std::string::npos);
}

TEST_F(WrapperDrops, ASignoffSavesItsFinalCommuneEvenWhenTheFinalTurnFailsAndKeepsTheFile) {
  const auto file = drop("signoff", "final-words-marker");
  answer("", 1);
  EXPECT_EQ(w::process_file_drop(state_, "signoff", file.string()), w::FileDropOutcome::BreakLoop);
  EXPECT_NE(live_context().find("final-words-marker"), std::string::npos);
  EXPECT_TRUE(fs::exists(file));

  answer("saved", 0);
  EXPECT_EQ(w::process_file_drop(state_, "signoff", file.string()), w::FileDropOutcome::BreakLoop);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_NE(read_text(record_ / "stdin.2").find("init_signoff"), std::string::npos);
}

TEST_F(WrapperDrops, OnlySelfsOwnDropFileIsActedOn) {
  const auto own = drop("commune", "own");
  const auto outside = tmp_.path() / "elsewhere" / ".claude" / "alpha-commune.md";
  fs::create_directories(outside.parent_path());
  write(outside, "outside");
  const auto other = repo_ / ".claude" / "beta-commune.md";
  write(other, "other");
  // The drop name itself a link to a file elsewhere.
  fs::create_symlink(outside, repo_ / ".claude" / "alpha-signoff.md");
  fs::create_directories(repo_ / "sub");
  // The project's own drop folder reached through a link is the same file.
  const auto link_dir = tmp_.path() / "linked";
  fs::create_directories(link_dir);
  fs::create_directory_symlink(repo_ / ".claude", link_dir / ".claude");
  const std::vector<std::pair<std::string, fs::path>> refused = {
      {"commune", outside},
      {"commune", other},
      {"signoff", repo_ / ".claude" / "alpha-signoff.md"},
      {"signoff", own},
      {"commune", fs::path("relative/.claude/alpha-commune.md")},
  };
  for (const auto& [kind, path] : refused) {
    EXPECT_FALSE(w::is_self_drop_path("alpha", kind, path)) << kind << " " << path;
  }
  EXPECT_TRUE(w::is_self_drop_path("alpha", "commune", own));
  EXPECT_TRUE(w::is_self_drop_path("alpha", "commune",
                                   repo_ / "sub" / ".." / ".claude" / "alpha-commune.md"));
  EXPECT_TRUE(w::is_self_drop_path("alpha", "commune", link_dir / ".claude" / "alpha-commune.md"));
  answer("ok", 0);
  EXPECT_EQ(w::process_file_drop(state_, "commune", outside.string()),
            w::FileDropOutcome::Continue);
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(count("runs"), 0);
  EXPECT_NE(log().find("[FILE-DROP] refused"), std::string::npos);
}

// A project whose .claude is a link to a folder elsewhere has no drop
// folder: a file there is refused, left in place, and never reaches the store.
TEST_F(WrapperDrops, ADropInALinkedClaudeFolderIsRefused) {
  const auto elsewhere = tmp_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  write(elsewhere / "alpha-commune.md", "<live-context>linked-marker</live-context>");
  fs::create_directory_symlink(elsewhere, repo_ / ".claude");
  const auto file = repo_ / ".claude" / "alpha-commune.md";
  EXPECT_FALSE(w::is_self_drop_path("alpha", "commune", file));
  answer("ok", 0);
  EXPECT_EQ(w::process_file_drop(state_, "commune", file.string()), w::FileDropOutcome::Continue);
  EXPECT_EQ(count("runs"), 0);
  EXPECT_TRUE(fs::exists(elsewhere / "alpha-commune.md"));
  EXPECT_NE(log().find("[FILE-DROP] refused"), std::string::npos);
  EXPECT_EQ(live_context().find("linked-marker"), std::string::npos);
}

// A drop longer than the longest message is not read whole nor sent: it is
// refused with a line that says why, and stays for its writer to mend.
TEST_F(WrapperDrops, ADropLongerThanTheLongestMessageIsRefusedAndKept) {
  const auto file = drop("commune", "");
  fs::resize_file(file, kez::poll_support::max_drop_bytes() + 1);
  answer("ok", 0);
  EXPECT_EQ(w::process_file_drop(state_, "commune", file.string()), w::FileDropOutcome::Continue);
  EXPECT_EQ(count("runs"), 0);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_NE(log().find("[FILE-DROP] refused kind=commune path=" + file.string() + ": longer than " +
                       std::to_string(kez::poll_support::max_drop_bytes()) + " bytes"),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("(deleted)"), std::string::npos);
}

TEST_F(WrapperLoop, ASignoffDropFromSelfEndsTheLoop) {
  const auto file = drop_file("alpha", "signoff");
  fs::create_directories(file.parent_path());
  write(file, "bye");
  queue("<EVENT type=\"file_drop\" kind=\"signoff\" path=\"" + file.string() +
        "\" from=\"alpha\"></EVENT>");
  queue("<EVENT type=\"msg\" from=\"beta\">never read</EVENT>");
  answer("saved", 0);
  w::run(state_);
  EXPECT_EQ(count("polls"), 1);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_NE(log().find("file_drop signoff teardown \u2014 breaking inner-poll loop"),
            std::string::npos);
}

}  // namespace
