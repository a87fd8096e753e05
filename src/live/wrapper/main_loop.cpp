#include "live/wrapper/main_loop.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "common/base/env.hpp"
#include "common/base/id_validate.hpp"
#include "common/base/text_file.hpp"
#include "common/base/time.hpp"
#include "common/base/utf8.hpp"
#include "common/home/atomic_write.hpp"
#include "common/home/kezery.hpp"
#include "common/home/perches.hpp"
#include "common/msg/delivery.hpp"
#include "common/msg/event_line.hpp"
#include "common/msg/handoff.hpp"
#include "common/tracked/tracked.hpp"
#include "live/agents/wrapper_pid_file.hpp"
#include "live/agents/wrapper_state_file.hpp"
#include "live/wrapper/claude.hpp"
#include "live/wrapper/control.hpp"
#include "live/wrapper/echo_fire.hpp"
#include "live/wrapper/file_drop.hpp"
#include "live/wrapper/in_flight.hpp"
#include "live/wrapper/inner_poll.hpp"
#include "live/wrapper/lifecycle.hpp"
#include "live/wrapper/log.hpp"
#include "live/wrapper/orphan.hpp"
#include "live/wrapper/session.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "platform/spawn.hpp"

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
  return common::tracked::has_metadata(psyche_ready_file(state));
}

// The hand-off check between polls; true when the pass goes on.
void check_handoff(WrapperState& state) {
  auto target = common::handoff::handoff_available();
  if (!target) return;
  state.log("HANDOFF wrapper: new target=" + platform::path_utf8(*target));
  perform_wrapper_handoff(state, *target);
  state.log("HANDOFF wrapper: spawn failed, continuing as self");
}

void deferred_handoff(WrapperState& state) {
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

// A stop request (`live stop`, a terminate signal) ends the loop at the next
// step; the child the wrapper waited for has had it passed on.
bool stop_seen(const WrapperState& state) {
  if (!platform::signals::stop_requested()) return false;
  state.log("stop requested (signal " + std::to_string(platform::signals::stop_request_kind()) +
            "), ending the loop");
  return true;
}

// A message taken from the Psyche's inbox whose turn a stop request ended (or
// that came just as the stop did) goes back into the inbox as the line it
// was, so that the next wrapper gives it its turn: a whole event line passes
// through the listener unchanged. Pulses are not kept; the next wrapper makes
// its own.
void give_back(const WrapperState& state, std::string_view taken) {
  while (!taken.empty()) {
    const auto nl = taken.find('\n');
    const std::string_view line = common::utf8::trim(taken.substr(0, nl));
    taken = nl == std::string_view::npos ? std::string_view{} : taken.substr(nl + 1);
    if (line.empty() || is_pulse_trigger(line)) continue;
    const auto from = common::event_line::parse_event_from_attr(line).value_or("");
    const auto outcome = common::delivery::deliver(state.psyche_id, from, line);
    state.log(std::string("stop: message of ") + std::to_string(line.size()) + " bytes " +
              (outcome == common::delivery::Outcome::Lost ? "LOST, not given back"
                                                          : "given back to the inbox"));
  }
}

void daily_refresh(WrapperState& state) {
  state.log("24h daily refresh: starting fresh session (re-injecting psyche.md)");
  const std::string before = state.session_uuid;
  init_session(state);
  state.last_fresh_launch = std::chrono::steady_clock::now();
  // A launch that failed keeps the old session; it is tried again a day on.
  if (state.session_uuid != before) emit_inwrapper_boot(state.self_id, state.session_uuid);
}

// Waits, unless a stop request comes first; false when one did.
bool wait_unless_stopped(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (platform::signals::stop_requested()) return false;
    const auto left = until - std::chrono::steady_clock::now();
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(100)));
  }
  return !platform::signals::stop_requested();
}

std::string retry_note(std::uint32_t attempt, std::size_t tries) {
  return "[RETRY: this message was given to an earlier turn that did not finish (this is try " +
         std::to_string(attempt) + " of " + std::to_string(tries) +
         "). It may already have been acted on in part: check before you repeat anything, then "
         "answer it.]";
}

// Tells the sender (Self, for a message from no one) that its message got
// no answer and was not taken in.
void tell_no_answer(const WrapperState& state, std::string_view msg, std::uint32_t tries,
                    int last_exit) {
  const std::string target = reply_target(state, msg);
  const std::string body = "NO_ANSWER: " + state.psyche_id +
                           " could not take your message in: its turn failed " +
                           std::to_string(tries) + " time(s) (the last ended with exit " +
                           std::to_string(last_exit) + "). Send it again later.";
  state.log("[RETRY] gave up after " + std::to_string(tries) + " failed turn(s); telling " +
            target);
  try {
    common::delivery::deliver_body(target, state.psyche_id, body);
  } catch (...) {
    state.log("[RETRY] telling " + target + " failed");
  }
}

// Runs the turns of one message until one ends well, its tries are used up
// (its sender is then told) or a stop comes (it is then given back to the
// inbox). It stays in the in-flight record from before its first turn until
// one of these is done. False when a stop ended it.
bool answer_message(WrapperState& state, const std::string& msg, in_flight::InFlight record) {
  const std::size_t tries = state.turn_backoff.size() + 1;
  int last_exit = 0;
  while (true) {
    // The last try failed, or a record came over with its tries used up.
    if (record.tries >= tries) {
      tell_no_answer(state, msg, record.tries, last_exit);
      (void)in_flight::clear(state.psyche_id);
      return true;
    }
    ++record.tries;
    if (auto kept = in_flight::write(state.psyche_id, record); !kept) {
      state.log("[IN-FLIGHT] could not keep the message on disk (" + kept.error().message() +
                "): a wrapper killed during its turn loses it");
    }
    if (record.tries > 1) state.turn_note = retry_note(record.tries, tries);
    auto turn = resume_session_with_exit(state, msg);
    state.turn_note.clear();
    last_exit = turn.exit_code;
    if (turn.exit_code == 0) {
      if (turn.reply) deliver_markers(state, msg, parse_markers(*turn.reply));
      (void)in_flight::clear(state.psyche_id);
      return true;
    }
    if (turn.reply) {
      state.log("[PSYCHE] the turn ended with exit=" + std::to_string(turn.exit_code) +
                "; its output is not delivered");
    }
    // A turn that a stop request ended waits for the next wrapper, in the
    // inbox.
    if (platform::signals::stop_requested()) break;
    if (record.tries >= tries) continue;
    const auto wait = state.turn_backoff[record.tries - 1];
    state.log("[RETRY] the turn failed (exit=" + std::to_string(turn.exit_code) + ", try " +
              std::to_string(record.tries) + " of " + std::to_string(tries) +
              "); trying again in " + std::to_string(wait.count()) + " ms");
    if (!wait_unless_stopped(wait)) break;
  }
  give_back(state, msg);
  (void)in_flight::clear(state.psyche_id);
  return false;
}

// One pass after the checks; false ends the loop.
bool handle_poll(WrapperState& state, const PollResult& poll, std::uint32_t& consecutive_empty) {
  if (poll.exit_code == common::handoff::HANDOFF_DEFER_EXIT_CODE) deferred_handoff(state);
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

  if (is_init_signoff_envelope(msg)) {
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

// The message an earlier wrapper took and did not finish (it was killed, or
// the machine went down) is this wrapper's first, ahead of the inbox.
bool resume_in_flight(WrapperState& state) {
  auto record = in_flight::read(state.psyche_id);
  if (!record) {
    // A record that does not read is no message to run; it goes, so that it
    // cannot stand in for the next one.
    if (common::tracked::has_metadata(in_flight::in_flight_path(state.psyche_id))) {
      state.log("[IN-FLIGHT] an unreadable in-flight record was removed");
      (void)in_flight::clear(state.psyche_id);
    }
    return true;
  }
  state.log("[IN-FLIGHT] a message of " + std::to_string(record->message.size()) +
            " bytes taken by an earlier wrapper (" + std::to_string(record->tries) +
            " turn(s) begun) is run again");
  return answer_message(state, record->message, *record);
}

}  // namespace

fs::path psyche_ready_file(const WrapperState& state) {
  return common::kezery::ready_file_at(
      common::kezery::psyche_perch(state.self_id, state.psyche_id).wrapper_side);
}

std::string reply_target(const WrapperState& state, std::string_view msg) {
  auto from = common::event_line::parse_event_from_attr(msg);
  if (!from || from->empty() || *from == state.psyche_id) return state.self_id;
  return *from;
}

void deliver_markers(const WrapperState& state, std::string_view msg,
                     const std::vector<Marker>& markers) {
  for (const auto& [type, content] : markers) {
    std::string target;
    if (type == "REPLY") {
      target = reply_target(state, msg);
    } else if (type == "NOTIFY") {
      target = state.self_id;
    } else {
      state.log("[MARKER] unknown marker type: " + type);
      continue;
    }
    state.log("[MARKER] " + type + " to " + target + ": " + std::to_string(content.size()) +
              " chars");
    try {
      common::delivery::deliver_body(target, state.psyche_id, content);
    } catch (...) {
      // A failed delivery never stops the wrapper; the next marker follows.
    }
  }
}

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

void cleanup(const WrapperState& state) {
  // A successor ended before it took over (its predecessor's limit passed)
  // is not the agent's wrapper: the one the pid file names runs on, and the
  // Psyche stays in its service.
  const auto owner = live::wrapper_pid::probe_wrapper(state.self_id);
  if (owner.status == live::wrapper_pid::WrapperStatus::Running && owner.pid &&
      *owner.pid != platform::current_pid()) {
    state.log("cleanup: wrapper pid=" + std::to_string(*owner.pid) +
              " runs on for this agent; the psyche perch stays in service");
    return;
  }
  const auto perch = common::kezery::psyche_perch(state.self_id, state.psyche_id);
  common::perches::soft_stop_perch(perch.wrapper_side);
  common::perches::soft_stop_perch(perch.inbox_side);
  const auto pid_file = live::wrapper_pid::psyche_wrapper_pid_file(state.self_id);
  auto text = common::text_file::read_text_file(pid_file);
  if (text && common::utf8::trim(*text) == std::to_string(platform::current_pid())) {
    std::error_code ec;
    fs::remove(pid_file, ec);
  }
  state.log("cleanup: psyche perch taken out of service");
}

void run(WrapperState& state) {
  state.log("wrapper started gen=" + std::to_string(state.gen) + " session=" + state.session_name +
            " handoff_hydrated=" + (state.hydrated_from_handoff ? "true" : "false"));
  if (!state.hydrated_from_handoff || state.session_uuid.empty()) {
    init_session(state);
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
    check_handoff(state);
    const bool ready = psyche_ready(state);
    state.log(std::string("ready file exists: ") + (ready ? "true" : "false"));
    if (!ready) {
      state.log("ready file gone before poll, exiting");
      break;
    }
    if (std::chrono::steady_clock::now() - state.last_fresh_launch > kDailyRefresh) {
      daily_refresh(state);
    }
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
  // A second wrapper of the agent ends before it touches anything: not the
  // hand-off state, not the perch, not the spool. An invalid id goes on to
  // new_wrapper_state, which refuses it.
  if (common::id_validate::validate_id(command.self_id)) {
    auto admission =
        live::wrapper_pid::admit_wrapper(command.self_id, platform::current_pid(), predecessor());
    if (!admission.admitted) {
      const auto log = wrapper_log_path(command.self_id);
      platform::fs::make_private_dirs(log.parent_path());
      write_log_line(log, admission.why);
      std::fprintf(stderr, "%s\n", admission.why.c_str());
      return 1;
    }
  }
  auto state =
      new_wrapper_state(command.self_id, command.period, command.gen, command.session_name);
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().c_str());
    return 1;
  }
  run(*state);
  return 0;
}

}  // namespace live::wrapper
