#pragma once
// What the wrapper does when a pulse of the Psyche got no answer.

#include <optional>
#include <string>
#include <string_view>

#include "live/wrapper/state.hpp"

namespace live::wrapper {

// A pulse that got no reply: tier 1 runs the same turn once more; tier 2,
// only where the `ccs` command is installed, runs it with `ccs` and, when
// that answers, switches the state's runs to `ccs` for the rest of the
// process. Gives the reply of the tier that answered, for its markers.
std::optional<std::string> handle_pulse_trigger_recovery(WrapperState& state, std::string_view msg);

}  // namespace live::wrapper
