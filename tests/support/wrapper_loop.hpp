#pragma once
// A Psyche wrapper's state in a test home, with stand-ins for the tool's own
// executable (its inner polls played from a queue) and for `claude` (its
// runs recorded and answered from files), for the tests of the wrapper's
// loop and of what the loop hands on.

#include <unistd.h>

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
#include "support/live_home.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace testenv {

namespace fs = std::filesystem;

inline const std::string kSession = "12345678-1234-1234-1234-123456789012";
inline const std::string kSelfSession = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

// The wrapper's own executable, played from a queue: the n-th `poll` prints
// q/<n>.out and ends with q/<n>.code (0 when absent); once the queue is
// empty it prints nothing. Before answering it runs q/<n>.sh when present.
// Every call's arguments are recorded, one file per call (an echo commune's
// whole at once: a test may look while it runs); `_echo-commune` runs
// echo.sh when present.
inline constexpr const char* kFakeExe = R"SH(#!/bin/sh
d="$KEZ_T_RECORD"
if [ "$1" = "_echo-commune" ]; then
  # Written aside and moved into place: a test that finds the file reads it whole.
  printf '%s\n' "$@" > "$d/.echo.$$" && mv "$d/.echo.$$" "$d/echo.$$"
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

// `claude`: a fresh launch (streamed output) prints its session first, or
// fails when `launch-fails` exists; a resumed run runs `turn.sh` when present
// (what the Psyche does with its tools), prints `reply` and ends with
// `status` ("killed": by a signal). Every run's input is recorded.
inline constexpr const char* kFakeClaude = R"SH(#!/bin/sh
d="$KEZ_T_RECORD"
n=$(($(cat "$d/runs" 2>/dev/null || echo 0) + 1))
echo "$n" > "$d/runs"
printf '%s\n' "$@" > "$d/args.$n"
cat > "$d/stdin.$n"
case " $* " in
  *" stream-json "*)
    [ -f "$d/launch-fails" ] && exit 1
    echo '{"type":"system","subtype":"init","session_id":"12345678-1234-1234-1234-123456789012"}'
    echo '{"type":"result","result":"ready"}'
    exit 0;;
esac
[ -f "$d/turn.sh" ] && sh "$d/turn.sh"
[ -f "$d/reply" ] && cat "$d/reply"
s=$(cat "$d/status" 2>/dev/null || echo 0)
[ "$s" = killed ] && kill -9 $$
exit "$s"
)SH";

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
    testenv::write_script(bin_ / "claude", kFakeClaude);
    testenv::write_script(bin_ / "kez", kFakeExe);
    write(tmp_.path() / "psyche.md", "STANDING-INSTRUCTIONS");
    path_ = std::make_unique<ScopedEnv>("PATH", platform::path_utf8(bin_) + ":/usr/bin:/bin");
    auto made = live::wrapper::new_wrapper_state("alpha", 0, 1, "alpha-psyche-1-12-00");
    ASSERT_TRUE(made) << made.error();
    state_ = *made;
    state_.exe = bin_ / "kez";
    state_.orphan_grace = std::chrono::milliseconds(200);
    state_.turn_backoff = {std::chrono::milliseconds(5), std::chrono::milliseconds(5)};
    worktree("alpha");
    // Self, alive (this test process is its Claude Code process), working
    // in the repository; the Psyche in service in both folders.
    auto info = common::types::InfoJson::create(
        "alpha", "listen", 0, kSelfSession, common::types::PerchState::Live,
        static_cast<std::uint32_t>(::getpid()), platform::path_utf8(repo_));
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
    write(platform::path_from_utf8(platform::path_utf8(base) + ".out"), out);
    write(platform::path_from_utf8(platform::path_utf8(base) + ".code"), std::to_string(code));
    if (!script.empty()) write(platform::path_from_utf8(platform::path_utf8(base) + ".sh"), script);
  }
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
