#pragma once
// What a Psyche wrapper leaves behind when its loop ends.

#include "live/wrapper/state.hpp"

namespace live::wrapper {

// Takes the Psyche's perch out of service (both folders) and removes the
// wrapper pid file when it names this process. Never after a hand-off.
void cleanup(const WrapperState& state);

}  // namespace live::wrapper
