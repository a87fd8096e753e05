#pragma once
// The answer to one ordinary message: its turns, kept in flight on disk
// until one ends well, tried again after a failure, and told to its sender
// when none does.

#include <string>

#include "live/wrapper/in_flight.hpp"
#include "live/wrapper/state.hpp"

namespace live::wrapper {

// Runs the turns of one message until one ends well, its tries are used up
// (its sender is then told) or a stop comes (it is then given back to the
// inbox). It stays in the in-flight record from before its first turn until
// one of these is done. False when a stop ended it.
bool answer_message(WrapperState& state, const std::string& msg, in_flight::InFlight record);

// The message an earlier wrapper took and did not finish (it was killed, or
// the machine went down) is this wrapper's first, ahead of the inbox.
bool resume_in_flight(WrapperState& state);

}  // namespace live::wrapper
