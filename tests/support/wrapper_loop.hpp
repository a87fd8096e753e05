#pragma once
// A Psyche wrapper's state in a test home, with stand-ins for the tool's own
// executable (its inner polls played from a queue) and for `claude` (its
// runs recorded and answered from files), for the tests of the wrapper's
// loop and of what the loop hands on.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/home/kezery.hpp"
#include "common/msg/spool.hpp"
#include "common/records/types.hpp"
#include "live/wrapper/lifecycle.hpp"
#include "live/wrapper/main_loop.hpp"
#include "live/wrapper/state.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "support/live_home.hpp"
#include "support/scoped_env.hpp"
#include "support/stand_in.hpp"
#include "support/test_env.hpp"

namespace testenv {

namespace fs = std::filesystem;

inline const std::string kSession = "12345678-1234-1234-1234-123456789012";
inline const std::string kSelfSession = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

// The wrapper's own executable, played from a queue: the n-th `poll` prints
// q/<n>.out and ends with q/<n>.code (0 when absent); once the queue is
// empty it prints nothing. Before answering it runs the program q/<n> when
// there is one. Every call's arguments are recorded, one file per call (an
// echo commune's whole at once: a test may look while it runs);
// `_echo-commune` runs the program on-echo when there is one.
inline constexpr const char* kFakeExe =
    R"(if-arg _echo-commune record-args {env:KEZ_T_RECORD}/echo.{pid}
if-arg _echo-commune if-exists {env:KEZ_T_RECORD}/on-echo.answer run {env:KEZ_T_RECORD}/on-echo
if-arg _echo-commune exit 0
count {env:KEZ_T_RECORD}/polls
record-args {env:KEZ_T_RECORD}/poll-args.{n}
if-exists {env:KEZ_T_RECORD}/q/{n}.answer run {env:KEZ_T_RECORD}/q/{n}
out-file {env:KEZ_T_RECORD}/q/{n}.out
exit-file {env:KEZ_T_RECORD}/q/{n}.code
)";

// `claude`: a fresh launch (streamed output) prints its session first, or
// fails when `launch-fails` exists; a resumed run does the steps of the
// test's turn (what the Psyche does with its tools), prints `reply` and ends
// with `status` ("killed": as if killed). Every run's input is recorded.
inline std::string fake_claude(const std::string& turn_steps) {
  return R"(count {env:KEZ_T_RECORD}/runs
record-args {env:KEZ_T_RECORD}/args.{n}
record-stdin {env:KEZ_T_RECORD}/stdin.{n}
if-arg stream-json if-exists {env:KEZ_T_RECORD}/launch-fails exit 1
if-arg stream-json out {"type":"system","subtype":"init","session_id":"12345678-1234-1234-1234-123456789012"}
if-arg stream-json out {"type":"result","result":"ready"}
if-arg stream-json exit 0
)" + turn_steps +
         R"(out-file {env:KEZ_T_RECORD}/reply
exit-file {env:KEZ_T_RECORD}/status
)";
}

class WrapperLoop : public testenv::LiveHome {
 protected:
  fs::path record_ = tmp_.path() / "record";
  fs::path bin_ = tmp_.path() / "bin";
  std::unique_ptr<ScopedEnv> path_;
  ScopedEnv record_env_{"KEZ_T_RECORD", platform::path_utf8(record_)};
  ScopedEnv trace_{"ZUT_TRACE", "1"};
  ScopedEnv plugin_root_{"CLAUDE_PLUGIN_ROOT", std::nullopt};
  live::wrapper::WrapperState state_;
  int queued_ = 0;

  void SetUp() override {
    use_repo("demo_project");
    fs::create_directories(record_ / "q");
    fs::create_directories(bin_);
    testenv::install_fake(bin_, "claude", fake_claude(""));
    const auto exe = testenv::install_fake(bin_, "kez", kFakeExe);
    write(tmp_.path() / "psyche.md", "STANDING-INSTRUCTIONS");
    path_ = std::make_unique<ScopedEnv>("PATH", testenv::path_with(bin_));
    auto made = live::wrapper::new_wrapper_state("alpha", 0, 1, "alpha-psyche-1-12-00");
    ASSERT_TRUE(made) << made.error();
    state_ = *made;
    state_.exe = exe;
    state_.orphan_grace = std::chrono::milliseconds(200);
    state_.turn_backoff = {std::chrono::milliseconds(5), std::chrono::milliseconds(5)};
    worktree("alpha");
    // Self, alive (this test process is its Claude Code process), working
    // in the repository; the Psyche in service in both folders.
    auto info = common::types::InfoJson::create(
        "alpha", "listen", 0, kSelfSession, common::types::PerchState::Live,
        static_cast<std::uint32_t>(platform::current_pid()), platform::path_utf8(repo_));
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
  // The next inner poll's output, exit code and the steps it takes first
  // (see stand_in.hpp).
  void queue(const std::string& out, int code = 0, const std::string& steps = "") {
    ++queued_;
    const auto n = std::to_string(queued_);
    write(record_ / "q" / platform::path_from_utf8(n + ".out"), out);
    write(record_ / "q" / platform::path_from_utf8(n + ".code"), std::to_string(code));
    if (!steps.empty()) testenv::install_fake(record_ / "q", n, steps);
  }
  // What each resumed run of `claude` does before it answers.
  void turn(const std::string& steps) { testenv::install_fake(bin_, "claude", fake_claude(steps)); }
  void answer(const std::string& reply, int status = 0) { answer(reply, std::to_string(status)); }
  void answer(const std::string& reply, const std::string& status) {
    write(record_ / "reply", reply);
    write(record_ / "status", status);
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
  bool nested_ready() { return fs::exists(live::wrapper::psyche_ready_file(state_)); }
};

}  // namespace testenv
