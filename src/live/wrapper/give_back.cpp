/*
 * Splits the taken text into lines and delivers each remaining one, trimmed, to the Psyche's
 * inbox. Blank lines and pulse triggers are skipped. A lost line is logged by its size and does
 * not stop those after it.
 */
#include "live/wrapper/give_back.hpp"

#include <string>

#include "common/base/utf8.hpp"
#include "common/msg/delivery.hpp"
#include "common/msg/event_line.hpp"
#include "live/wrapper/control.hpp"

namespace live::wrapper {

void give_back(const WrapperState& state, std::string_view taken) {
  for (auto line : common::utf8::split_lines(taken)) {
    line = common::utf8::trim(line);
    if (line.empty() || is_pulse_trigger(line)) continue;
    // A line without a sender is still delivered, with an empty one.
    const auto from = common::event_line::parse_event_from_attr(line).value_or("");
    const auto outcome = common::delivery::deliver(state.psyche_id, from, line);
    state.log(std::string("stop: message of ") + std::to_string(line.size()) + " bytes " +
              (outcome == common::delivery::Outcome::Lost ? "LOST, not given back"
                                                          : "given back to the inbox"));
  }
}

}  // namespace live::wrapper
