#pragma once
// Whether the Psyche's Self is still there. A Psyche exists only for its
// Self: when Self's Claude Code session ends without a signoff, nobody tells
// the wrapper, so the loop asks at the top of every pass.
//
// This is the loop's first form of the check: it notices that Self is gone
// (with a grace period for a Self that is only briefly unreachable) and ends
// the loop. The last echo commune over Self's transcript and the signoff
// envelope left for the next generation are the orphan path's, which plugs
// in at check_orphan.

#include <chrono>
#include <string_view>

#include "live/wrapper/state.hpp"

namespace live::wrapper {

inline constexpr std::chrono::seconds kOrphanGrace{5};

// Self's liveness from its flat perch: gone without its `ready` file; with
// one, alive exactly when the record's `parent_pid` (Self's Claude Code
// process) lives, else when its numeric `pid` lives, else (no record, no
// parent, a text pid such as "BUSY") alive.
bool self_is_alive(std::string_view self_id);

// True when Self is gone and still gone after the grace period; false at
// once, silently, while Self is alive, and false while messages wait in the
// Psyche's spool: a signoff sent just before Self's perch went out of
// service is still to be handled, and a poll takes one at once.
bool check_orphan(const WrapperState& state, std::chrono::milliseconds grace = kOrphanGrace);

}  // namespace live::wrapper
