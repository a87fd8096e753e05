#pragma once
// The idle-prompt hook: while a live Self waits for its user, the idle
// sentinel `.more-done` in its Psyche's flat perch folder tells the Psyche's
// wrapper that the session has gone quiet; the wrapper's echo-commune cadence
// measures the quiet from the sentinel's creation.

#include <string_view>

#include "cli.hpp"

namespace kez::hook_idle {

// Makes `<kezery>/<self_id>-psyche/.more-done` when the Self is live, names
// a session and its Psyche is in service. An existing sentinel is left as it
// is: its age counts from its creation. Silent; never fails.
void write_more_done_sentinel(std::string_view self_id);

// `hook-idle`: the Self perch of the notifying session gets its sentinel.
// Prints nothing; status 0 whatever the input.
int run(const cli::cmd::HookIdle& command);

}  // namespace kez::hook_idle
