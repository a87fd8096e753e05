// The hand-off to a newer installed executable: what a wrapper hands its
// successor (the arguments and the environment), and the real wrapper
// process handing off.

#include "live/wrapper/successor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/home/kezery.hpp"
#include "common/msg/delivery.hpp"
#include "live/agents/wrapper_pid_file.hpp"
#include "live/agents/wrapper_state_file.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "support/scoped_env.hpp"
#include "support/stand_in.hpp"
#include "support/test_env.hpp"
#include "support/wrapper_loop.hpp"

namespace {

namespace fs = std::filesystem;
namespace w = live::wrapper;
using testenv::kSession;
using testenv::read_text;
using testenv::ScopedEnv;
using testenv::WrapperLoop;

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

TEST(Handoff, TheSuccessorsEnvironmentNamesThisWrapperAsItsPredecessor) {
  // This wrapper is itself a successor: its predecessor's pid must not pass
  // on, or the next successor would be taken for a second wrapper.
  ScopedEnv inherited(live::wrapper_pid::PREDECESSOR_ENV, "1");
  ScopedEnv handoff("ZUT_WRAPPER_HANDOFF", "1");
  const auto env = w::successor_env();
  auto named = [&](const std::string& name) {
    return std::count_if(env.begin(), env.end(), [&](const auto& e) { return e.first == name; });
  };
  EXPECT_EQ(named(live::wrapper_pid::PREDECESSOR_ENV), 1);
  EXPECT_NE(std::find(env.begin(), env.end(),
                      std::pair<std::string, std::string>{live::wrapper_pid::PREDECESSOR_ENV,
                                                          std::to_string(platform::current_pid())}),
            env.end());
  EXPECT_EQ(named("ZUT_WRAPPER_HANDOFF"), 1);
  EXPECT_EQ(env.back(), (std::pair<std::string, std::string>{"ZUT_WRAPPER_HANDOFF", "1"}));
}

// The real wrapper process, with a newer version installed in Claude Code's
// plug-in cache (its manifest in the configuration folder of the fixture).
class WrapperHandoff : public WrapperLoop {
 protected:
  fs::path install_ = tmp_.path() / "claude" / "plugins" / "cache" / "dostra" / "zut" / "99.0.0";
  fs::path target_ = install_ / "bin" / platform::path_from_utf8(testenv::program_file_name("kez"));
  std::optional<platform::Pid> successor_;

  void SetUp() override {
    WrapperLoop::SetUp();
    fs::create_directories(install_ / "bin");
    write(tmp_.path() / "claude" / "plugins" / "installed_plugins.json",
          R"({"version": 2, "plugins": {"zut@dostra": [{"scope": "user", "installPath": ")" +
              platform::path_utf8(install_) + R"(", "version": "99.0.0"}]}})");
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
      "HANDOFF wrapper: new target=" + platform::path_utf8(target_),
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
  for (int i = 0; i < 600 && platform::is_process_alive(*successor_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(platform::is_process_alive(*successor_));
  EXPECT_EQ(count("runs"), 2);
  EXPECT_NE(read_text(record_ / "args.2").find(kSession), std::string::npos);
  EXPECT_FALSE(nested_ready());
}

TEST_F(WrapperHandoff, ASuccessorThatDiesAtStartLeavesTheOldWrapperRunning) {
  testenv::install_fake(install_ / "bin", "kez", "exit 1\n");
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

}  // namespace
