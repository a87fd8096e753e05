#include "live/wrapper/main_loop.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "common/base/env.hpp"
#include "common/base/id_validate.hpp"
#include "common/base/time.hpp"
#include "common/base/utf8.hpp"
#include "common/home/kezery.hpp"
#include "common/msg/handoff.hpp"
#include "common/msg/registry.hpp"
#include "common/tracked/tracked.hpp"
#include "live/agents/wrapper_pid_file.hpp"
#include "live/wrapper/answer.hpp"
#include "live/wrapper/boot_row.hpp"
#include "live/wrapper/control.hpp"
#include "live/wrapper/echo_fire.hpp"
#include "live/wrapper/exit_cleanup.hpp"
#include "live/wrapper/file_drop.hpp"
#include "live/wrapper/final_turn.hpp"
#include "live/wrapper/give_back.hpp"
#include "live/wrapper/hold_point.hpp"
#include "live/wrapper/inner_poll.hpp"
#include "live/wrapper/launch.hpp"
#include "live/wrapper/lifecycle.hpp"
#include "live/wrapper/log.hpp"
#include "live/wrapper/markers.hpp"
#include "live/wrapper/orphan.hpp"
#include "live/wrapper/pulse_recovery.hpp"
#include "live/wrapper/successor.hpp"
#include "live/wrapper/turn.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"

namespace live::wrapper {

namespace fs = std::filesystem;

namespace {

// The control-message arms' way back into the wrapper.
class LoopDispatch : public FireDispatcher, public FileDropDispatcher {
 public:
  explicit LoopDispatch(WrapperState& state) : state_(state) {}
  std::optional<std::string> refusal(const FireRequest& request) override {
    return echo_request_refusal(state_.self_id, request.prior_uuid);
  }
  void dispatch_force(const FireRequest& request) override {
    fire_echo_commune_force(state_, request.prior_uuid, request.forward_to_self, request.source);
  }
  FileDropOutcome dispatch_drop(const std::string& kind, const std::string& path) override {
    return process_file_drop(state_, kind, path);
  }
  void log_line(std::string_view line) override { state_.log(line); }

 private:
  WrapperState& state_;
};

bool psyche_ready(const WrapperState& state) {
  return common::tracked::path_exists(psyche_ready_file(state));
}

// A stop request (`live stop`, a terminate signal) ends the loop at the next
// step; the child the wrapper waited for has had it passed on.
bool stop_seen(const WrapperState& state) {
  if (!platform::signals::stop_requested()) return false;
  state.log("stop requested (" +
            platform::signals::describe_stop_kind(platform::signals::stop_request_kind()) +
            "), ending the loop");
  return true;
}

void daily_refresh(WrapperState& state) {
  state.log("24h daily refresh: starting fresh session (re-injecting psyche.md)");
  const std::string before = state.session_uuid;
  (void)init_session(state);
  state.last_fresh_launch = std::chrono::steady_clock::now();
  // A launch that failed keeps the old session; it is tried again a day on.
  if (state.session_uuid != before) emit_inwrapper_boot(state.self_id, state.session_uuid);
}

// One pass after the checks; false ends the loop.
bool handle_poll(WrapperState& state, const PollResult& poll, std::uint32_t& consecutive_empty) {
  if (poll.exit_code == common::handoff::HANDOFF_DEFER_EXIT_CODE) handoff_after_defer(state);
  if (poll.watch_only) {
    // Only the wrapper's watch: the checks of the next pass are what it is for.
    consecutive_empty = 0;
    state.log("poll watch interval passed with no message");
    return true;
  }
  const std::string& msg = poll.output;
  if (common::utf8::trim(msg).empty()) {
    ++consecutive_empty;
    state.log("poll returned empty stdout (consecutive_empty=" + std::to_string(consecutive_empty) +
              "/" + std::to_string(MAX_CONSECUTIVE_EMPTY_EXITS) +
              ", re-checking ready file and re-arming)");
    if (consecutive_empty >= MAX_CONSECUTIVE_EMPTY_EXITS) {
      state.log(
          "poll returned empty stdout too many times in a row, exiting loop as safety backstop");
      return false;
    }
    if (!psyche_ready(state)) {
      state.log("ready file gone after empty poll, exiting");
      return false;
    }
    return true;
  }
  consecutive_empty = 0;
  state.log("poll returned " + std::to_string(msg.size()) + " bytes");
  hold_point(state, kHoldHandedOver);
  // A stop that came after the poll handed the message over and before
  // anything acted on it: the message goes back to the inbox untouched.
  if (stop_seen(state)) {
    give_back(state, msg);
    return false;
  }

  if (is_init_signoff_event(msg)) {
    (void)final_session(state, msg);
    return false;
  }
  LoopDispatch dispatch(state);
  if (handle_fire_echo_commune_arm(dispatch, state.self_id, msg)) return true;
  switch (handle_file_drop_arm(dispatch, state.self_id, msg)) {
    case FileDropOutcome::Continue: return true;
    case FileDropOutcome::BreakLoop:
      state.log("file_drop signoff teardown \u2014 breaking inner-poll loop");
      return false;
    case FileDropOutcome::Miss: break;
  }
  if (!is_pulse_trigger(msg)) {
    return answer_message(state, msg, {msg, 0, common::time::now_unix()}) && psyche_ready(state);
  }
  // A pulse is not kept across a failure: the next one comes by itself.
  auto reply = resume_session_checked(state, msg);
  if (!reply && platform::signals::stop_requested()) return false;
  if (!reply) reply = handle_pulse_trigger_recovery(state, msg);
  if (reply) deliver_markers(state, msg, parse_markers(*reply));
  return psyche_ready(state);
}

}  // namespace

fs::path psyche_ready_file(const WrapperState& state) {
  return common::kezery::ready_file_at(
      common::kezery::psyche_perch(state.self_id, state.psyche_id).wrapper_side);
}

void run(WrapperState& state) {
  // One opening of the registry for the wrapper's life: each turn's reply is
  // delivered through it, so that the sender waiting for that reply does not
  // also wait for the registry to be opened again.
  const common::registry::Keeper registry(common::kezery::kezery_dir());
  state.log("wrapper started gen=" + std::to_string(state.gen) + " session=" + state.session_name +
            " handoff_hydrated=" + (state.hydrated_from_handoff ? "true" : "false"));
  if (!state.hydrated_from_handoff || state.session_uuid.empty()) {
    // Without a session every message would fail its tries one by one: the
    // wrapper ends, and the start that waits for it reports the cause.
    if (!init_session(state) && state.session_uuid.empty()) {
      state.log("no session to run turns in, exiting");
      cleanup(state);
      return;
    }
  } else {
    state.log("HANDOFF: skipping init_session, rehydrated from wrapper-state.json");
  }
  drain_stale_init_signoffs(state);

  std::uint32_t consecutive_empty = 0;
  bool go_on = resume_in_flight(state);
  while (go_on && !stop_seen(state)) {
    ++state.iteration;
    state.log("poll iteration " + std::to_string(state.iteration) + " starting");
    if (check_orphan(state)) {
      state.log("orphan confirmed, breaking inner-poll loop");
      break;
    }
    fire_echo_commune_if_due(state);
    handoff_if_available(state);
    const bool ready = psyche_ready(state);
    state.log(std::string("ready file exists: ") + (ready ? "true" : "false"));
    if (!ready) {
      state.log("ready file gone before poll, exiting");
      break;
    }
    if (std::chrono::steady_clock::now() - state.last_fresh_launch > kDailyRefresh) {
      daily_refresh(state);
    }
    take_up_waiting_drop(state);
    auto poll = poll_psyche(state);
    if (!poll) break;
    if (stop_seen(state)) {
      if (!poll->watch_only) give_back(state, poll->output);
      break;
    }
    if (!handle_poll(state, *poll, consecutive_empty)) break;
  }
  cleanup(state);
}

namespace {

// The wrapper that handed off to this one, when it is a hand-off's
// successor.
std::optional<platform::Pid> predecessor() {
  if (common::env::text(common::handoff::WRAPPER_HANDOFF_ENV) != "1") return std::nullopt;
  const auto text = common::env::text(live::wrapper_pid::PREDECESSOR_ENV);
  return text ? live::wrapper_pid::parse_pid(*text) : std::nullopt;
}

}  // namespace

int run_psyche_wrapper(const cli::cmd::PsycheWrapper& command) {
  // The id is checked once, here. A second wrapper of the agent ends before
  // it touches anything: not the hand-off state, not the perch, not the spool.
  const auto self_id = common::id_validate::AgentId::check(command.self_id);
  if (!self_id) {
    std::fprintf(stderr, "INVALID_ID:%s\n", command.self_id.c_str());
    return 1;
  }
  auto admission =
      live::wrapper_pid::admit_wrapper(*self_id, platform::current_pid(), predecessor());
  if (!admission.admitted) {
    const auto log = wrapper_log_path(*self_id);
    platform::fs::make_private_dirs(log.parent_path());
    write_log_line(log, admission.why);
    std::fprintf(stderr, "%s\n", admission.why.c_str());
    return 1;
  }
  auto state = new_wrapper_state(*self_id, command.period, command.gen, command.session_name);
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().c_str());
    return 1;
  }
  run(*state);
  return 0;
}

}  // namespace live::wrapper
