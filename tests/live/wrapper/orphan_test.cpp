// The orphan path: whether Self is alive, the echo commune fired for a Self
// that is gone, and the final turn that follows.

#include "live/wrapper/orphan.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli.hpp"
#include "common/home/kezery.hpp"
#include "common/records/types.hpp"
#include "live/wrapper/main_loop.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "support/live_home.hpp"
#include "support/stand_in.hpp"
#include "support/test_env.hpp"
#include "support/wrapper_loop.hpp"

namespace {

namespace fs = std::filesystem;
namespace w = live::wrapper;
using testenv::kSelfSession;
using testenv::kSession;
using testenv::read_text;
using testenv::WrapperLoop;

// Self's liveness, from its flat perch: `ready`, the Claude Code process
// (parent_pid) before the poll's pid, and no pid information as alive.
TEST_F(WrapperLoop, SelfLivenessFromItsPerch) {
  const auto live = platform::current_pid();
  // A process that has ended: its id names no live process (on Windows the
  // finished child's handle, kept until the end of the test, keeps the id
  // from passing to another process).
  testenv::Background ended(testenv::install_fake(tmp_.path() / "ended", "ended", "exit 0\n"), {});
  ASSERT_EQ(ended.finish().status, 0);
  const auto reaped = static_cast<std::uint32_t>(ended.pid());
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
    auto info = common::types::InfoJson::create("alpha", "listen", 0, kSelfSession,
                                                common::types::PerchState::Live, c.parent,
                                                platform::path_utf8(repo_));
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

// The orphan path's arguments, read by the command's own parser: a forced
// run for the Psyche alone, over the given session, Self and Psyche.
TEST(OrphanFire, TheCommandReadsItsArgumentsAsMeant) {
  const std::string uuid = "0f8e2a4c-1b3d-4e5f-9a7b-6c5d4e3f2a1b";
  auto args = w::build_orphan_fire_args(uuid, "test-self", "test-self-psyche");
  args.insert(args.begin(), "kez");
  auto parsed = cli::parse_cli(args);
  ASSERT_TRUE(parsed) << parsed.error().message;
  ASSERT_TRUE(parsed->command);
  const auto* echo = std::get_if<cli::cmd::EchoCommune>(&*parsed->command);
  ASSERT_NE(echo, nullptr) << cli::to_debug(*parsed->command);
  EXPECT_EQ(*echo, (cli::cmd::EchoCommune{true, false, uuid, "test-self", "test-self-psyche"}));
  // Ids that begin with a dash are values, not options.
  args = w::build_orphan_fire_args(uuid, "-x", "-x-psyche");
  args.insert(args.begin(), "kez");
  parsed = cli::parse_cli(args);
  ASSERT_TRUE(parsed) << parsed.error().message;
  ASSERT_TRUE(parsed->command);
  echo = std::get_if<cli::cmd::EchoCommune>(&*parsed->command);
  ASSERT_NE(echo, nullptr) << cli::to_debug(*parsed->command);
  EXPECT_EQ(*echo, (cli::cmd::EchoCommune{true, false, uuid, "-x", "-x-psyche"}));
}

TEST(OrphanFire, DispatchReportsCountsFailureAndAHangPastItsLimit) {
  testenv::TempDir tmp;
  using K = w::DispatchOutcome::Kind;
  const auto limit = std::chrono::milliseconds(testenv::kHangMs);
  auto missing = w::dispatch_orphan_fire(tmp.path() / "missing", {"a"}, limit);
  EXPECT_EQ(missing.kind, K::SpawnFailed);
  EXPECT_FALSE(missing.error.empty());

  // What it prints is counted byte for byte: files with no line feed.
  testenv::write_file(tmp.path() / "talk.out", "12345");
  testenv::write_file(tmp.path() / "talk.err", "ab");
  const auto talker =
      testenv::install_fake(tmp.path(), "talk", "out-file talk.out\nerr-file talk.err\nexit 3\n");
  auto talk = w::dispatch_orphan_fire(talker, {}, limit);
  EXPECT_EQ(talk.kind, K::Captured);
  EXPECT_EQ(talk.exit_code, 3);
  EXPECT_EQ(talk.stdout_bytes, 5u);
  EXPECT_EQ(talk.stderr_bytes, 2u);

  // A summary run that never ends would hold the wrapper for good.
  const auto hanger = testenv::install_fake(tmp.path(), "hang", "sleep-ms 600000\n");
  auto hang = w::dispatch_orphan_fire(hanger, {}, std::chrono::milliseconds(300));
  EXPECT_EQ(hang.kind, K::TimedOut);
}

class WrapperOrphan : public WrapperLoop {
 protected:
  void SetUp() override {
    WrapperLoop::SetUp();
    state_.session_uuid = kSession;
    // The last echo commune delivers its brief to the Psyche, as the real
    // one does.
    write(record_ / "brief",
          "<EVENT type=\"echo_commune\" from=\"alpha-psyche\">BRIEF-OF-LAST-WORK</EVENT>");
    testenv::install_fake(record_, "on-echo",
                          "run-fed {env:KEZ_T_RECORD}/brief " +
                              platform::generic_path_utf8(testenv::kez_binary()) +
                              " send alpha-psyche alpha-psyche\n");
    fs::remove(common::kezery::ready_file("alpha"));  // Self's session has ended
  }
  std::string echo_args() {
    for (const auto& entry : fs::directory_iterator(record_)) {
      if (platform::path_utf8(entry.path().filename()).starts_with("echo.")) {
        return read_text(entry.path());
      }
    }
    return "";
  }
};

// Self gone for good: the last echo commune (blocking, for the Psyche alone),
// the grace, then the signoff left in the inbox and the Psyche's final turn
// with the brief and the event, all before the loop ends.
TEST_F(WrapperOrphan, AConfirmedDeathGivesThePsycheItsBriefAndItsFinalTurn) {
  EXPECT_TRUE(w::check_orphan(state_));
  EXPECT_EQ(echo_args(), "_echo-commune\n--force\n--\n" + kSelfSession + "\nalpha\nalpha-psyche\n");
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
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
  // Only the brief waits for the next poll; no signoff event.
  auto rows = spooled("alpha-psyche");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].body.find("BRIEF-OF-LAST-WORK"), std::string::npos);
}

TEST_F(WrapperOrphan, WithoutASessionOrAPsycheInServiceNothingIsRunOrLeft) {
  // No session id on record: no echo commune; the Psyche out of service: no
  // event and no final turn; Self is gone all the same.
  auto info =
      common::types::InfoJson::create("alpha", "listen", 0, "", common::types::PerchState::Live,
                                      std::nullopt, platform::path_utf8(repo_));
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

// What Self's record holds becomes an argument of the last echo commune
// only when it is a session id; the rest of the path goes on either way.
TEST_F(WrapperOrphan, ASessionIdThatIsNoUuidRunsNoEchoCommuneAndThePathGoesOn) {
  for (const std::string bad : {"--forward-to-self", "-x", "../../etc/passwd"}) {
    SCOPED_TRACE(bad);
    fs::remove(state_.log_path);
    fs::remove(record_ / "runs");
    auto info =
        common::types::InfoJson::create("alpha", "listen", 0, bad, common::types::PerchState::Live,
                                        std::nullopt, platform::path_utf8(repo_));
    write(common::kezery::perch_dir("alpha") / "info.json", info.to_json());
    perch(common::kezery::nested_perch_dir("alpha", "alpha-psyche"), "{}");
    EXPECT_TRUE(w::check_orphan(state_));
    EXPECT_TRUE(echo_args().empty());
    EXPECT_NE(log().find("[ECHO-FIRE] orphan-path: Self's info.json.session_id is not a uuid; "
                         "skipping echo-commune"),
              std::string::npos)
        << log();
    EXPECT_EQ(count("runs"), 1);
    EXPECT_NE(read_text(record_ / "stdin.1").find("Signoff initiated by Self"), std::string::npos);
  }
}

TEST_F(WrapperOrphan, AHungEchoCommuneIsEndedAndThePathGoesOn) {
  testenv::install_fake(record_, "on-echo", "sleep-ms 600000\n");
  state_.orphan_fire_limit = std::chrono::milliseconds(300);
  EXPECT_TRUE(w::check_orphan(state_));
  EXPECT_NE(log().find("[ECHO-FIRE] orphan-path: timed out after 300 ms"), std::string::npos);
  EXPECT_EQ(count("runs"), 1);
  EXPECT_NE(read_text(record_ / "stdin.1").find("Signoff initiated by Self"), std::string::npos);
}

}  // namespace
