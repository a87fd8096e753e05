#pragma once
// The `boot` row in Self's session log for a fresh session that the wrapper
// launched while it ran.

#include <string_view>

namespace live::wrapper {

// After the wrapper launched a fresh session while running: seals Self's
// session log under the generation of its psyche status (1 without one),
// appends the `boot` row of `session_uuid` and bumps Self's tracked agent
// record. Every failure is ignored.
void emit_inwrapper_boot(std::string_view self_id, std::string_view session_uuid);

}  // namespace live::wrapper
