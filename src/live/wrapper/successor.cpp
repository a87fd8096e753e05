#include "live/wrapper/successor.hpp"

#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "common/home/atomic_write.hpp"
#include "common/msg/handoff.hpp"
#include "live/agents/wrapper_pid_file.hpp"
#include "live/agents/wrapper_state_file.hpp"
#include "live/wrapper/launch.hpp"
#include "live/wrapper/lifecycle.hpp"
#include "live/wrapper/log.hpp"
#include "live/wrapper/run_request.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"

namespace live::wrapper {

namespace fs = std::filesystem;

namespace {

bool wait_for_successor(const WrapperState& state, platform::Pid pid, std::uintmax_t log_offset) {
  const auto deadline = std::chrono::steady_clock::now() + state.handoff_confirm_limit;
  LogFollower log(state.log_path, log_offset);
  while (true) {
    // The successor's first log line comes once it has taken the state.
    if (log.appeared("wrapper started gen=")) return true;
    if (!platform::is_process_alive(pid)) {
      state.log("HANDOFF wrapper: successor pid=" + std::to_string(pid) +
                " ended before it took over");
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      state.log("HANDOFF wrapper: successor pid=" + std::to_string(pid) + " did not take over in " +
                std::to_string(state.handoff_confirm_limit.count()) + " ms; ending it");
      (void)platform::terminate_process(pid);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

std::vector<std::string> successor_args(const WrapperState& state) {
  return {"_psyche-wrapper",
          "--",
          state.self_id,
          std::to_string(state.period),
          std::to_string(state.gen),
          state.session_name};
}

platform::EnvList successor_env() {
  auto env = common::handoff::environment_with(common::handoff::WRAPPER_HANDOFF_ENV, "1");
  // The pid file names this wrapper until the successor has taken over: the
  // successor tells it from a second wrapper of the agent by this pid.
  std::erase_if(env, [](const auto& entry) {
    return common::handoff::env_key_eq(entry.first, live::wrapper_pid::PREDECESSOR_ENV);
  });
  env.insert(env.end() - 1,
             {live::wrapper_pid::PREDECESSOR_ENV, std::to_string(platform::current_pid())});
  return env;
}

void perform_wrapper_handoff(WrapperState& state, const fs::path& target) {
  live::wrapper_state::WrapperHandoffState record{
      state.session_uuid, state.gen, instant_to_epoch(state.last_fresh_launch),
      platform::path_utf8(psyche_turn_folder(state.self_id))};
  if (auto written = live::wrapper_state::write_wrapper_state(state.psyche_id, record); !written) {
    state.log("HANDOFF wrapper: state write failed: " + written.error().message());
  }
  std::error_code ec;
  const auto log_offset = fs::exists(state.log_path, ec) ? fs::file_size(state.log_path, ec) : 0;
  auto started =
      platform::spawn_detached_no_inherit(target, successor_args(state), successor_env());
  if (!started) {
    state.log("HANDOFF wrapper: spawn_detached returned err: " + started.error());
    return;
  }
  // Leaving before the successor runs would leave the Psyche's perch in
  // service with nobody reading it, should the successor die at start.
  if (!wait_for_successor(state, *started, ec ? 0 : log_offset)) {
    // Whatever the successor took of the state file, it is this wrapper's
    // again.
    publish_wrapper_state(state);
    return;
  }
  const auto pid_file = live::wrapper_pid::psyche_wrapper_pid_file(state.self_id);
  if (auto w = common::atomic_write::atomic_write_string(pid_file, std::to_string(*started)); !w) {
    state.log("HANDOFF wrapper: failed to update pid file " + platform::path_utf8(pid_file) + ": " +
              w.error().message());
  }
  state.log("HANDOFF wrapper: new pid=" + std::to_string(*started) + ", exiting");
  // No clean-up: the successor carries on with the same perch.
  std::exit(0);
}

void handoff_if_available(WrapperState& state) {
  auto target = common::handoff::handoff_available();
  if (!target) return;
  state.log("HANDOFF wrapper: new target=" + platform::path_utf8(*target));
  perform_wrapper_handoff(state, *target);
  state.log("HANDOFF wrapper: spawn failed, continuing as self");
}

void handoff_after_defer(WrapperState& state) {
  state.log("poll signaled HANDOFF_DEFER (exit=2) \u2014 running wrapper handoff");
  auto target = common::handoff::handoff_available();
  if (!target) {
    state.log("HANDOFF wrapper (from defer): handoff_available now None \u2014 race? continuing");
    return;
  }
  state.log("HANDOFF wrapper (from defer): target=" + platform::path_utf8(*target));
  perform_wrapper_handoff(state, *target);
  state.log("HANDOFF wrapper (from defer): spawn failed, continuing as self");
}

}  // namespace live::wrapper
