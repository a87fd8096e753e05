#pragma once
// What the wrapper took from the Psyche's inbox and did not answer, put back
// there for the next wrapper.

#include <string_view>

#include "live/wrapper/state.hpp"

namespace live::wrapper {

// A message taken from the Psyche's inbox whose turn a stop request ended (or
// that came just as the stop did) goes back into the inbox as the line it
// was, so that the next wrapper gives it its turn: a whole event line passes
// through the listener unchanged. Pulses are not kept; the next wrapper makes
// its own.
void give_back(const WrapperState& state, std::string_view taken);

}  // namespace live::wrapper
