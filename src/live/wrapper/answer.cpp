#include "live/wrapper/answer.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "common/msg/delivery.hpp"
#include "common/tracked/tracked.hpp"
#include "live/wrapper/give_back.hpp"
#include "live/wrapper/hold_point.hpp"
#include "live/wrapper/markers.hpp"
#include "live/wrapper/turn.hpp"
#include "platform/signals.hpp"

namespace live::wrapper {

namespace {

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

}  // namespace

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
    // A stop that came before the turn began: no turn starts to be cut off.
    if (platform::signals::stop_requested()) break;
    ++record.tries;
    if (auto kept = in_flight::write(state.psyche_id, record); !kept) {
      state.log("[IN-FLIGHT] could not keep the message on disk (" + kept.error().message() +
                "): a wrapper killed during its turn loses it");
    }
    if (record.tries > 1) state.turn_note = retry_note(record.tries, tries);
    // The reply goes out before the turn's session-log row is written.
    auto turn = resume_session_without_row(state, msg);
    state.turn_note.clear();
    last_exit = turn.exit_code;
    if (turn.exit_code == 0) {
      // The record goes only once the answer is out: a wrapper killed in
      // between answers the message a second time, never not at all.
      hold_point(state, kHoldAnswerReady);
      if (turn.reply) deliver_markers(state, msg, parse_markers(*turn.reply));
      hold_point(state, kHoldAnswerSent);
      (void)in_flight::clear(state.psyche_id);
      if (turn.reply) append_turn_row(state);
      return true;
    }
    if (turn.reply) {
      append_turn_row(state);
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

bool resume_in_flight(WrapperState& state) {
  std::string why;
  auto record = in_flight::read(state.psyche_id, &why);
  if (!record) {
    // A record that does not read is no message to run; it goes, so that it
    // cannot stand in for the next one.
    if (common::tracked::path_exists(in_flight::in_flight_path(state.psyche_id))) {
      state.log("[IN-FLIGHT] an unreadable in-flight record was removed (" + why + ")");
      (void)in_flight::clear(state.psyche_id);
    }
    return true;
  }
  state.log("[IN-FLIGHT] a message of " + std::to_string(record->message.size()) +
            " bytes taken by an earlier wrapper (" + std::to_string(record->tries) +
            " turn(s) begun) is run again");
  return answer_message(state, record->message, *record);
}

}  // namespace live::wrapper
