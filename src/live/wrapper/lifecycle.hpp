#pragma once
// The start of a Psyche wrapper: its state record, made cold or taken over
// from a predecessor's wrapper-state.json after a hand-off, the conversion of
// its session's last fresh launch between the monotonic clock and Unix
// seconds (the form in which that file carries it), and the clean-up that
// runs once before the first poll.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/id_validate.hpp"
#include "common/base/result.hpp"
#include "live/wrapper/state.hpp"

namespace live::wrapper {

// The state of a wrapper started as `_psyche-wrapper <self_id> <period>
// <gen> <session_name>`: Psyche id "<self_id>-psyche", iteration 0, "claude"
// runs, no pulse override, the last fresh launch now, the log under the
// home's `logs` folder (made owner-only) and the running executable for the
// inner poll. With ZUT_WRAPPER_HANDOFF=1 (a successor started by a hand-off)
// it consumes the Psyche's wrapper-state.json at its resolved location, takes
// the session, generation and last fresh launch from it, marks the state
// hydrated and writes the record again to the flat location for signoff and
// live start; a missing or unreadable file, or a session that is not a uuid,
// is a cold start. A record whose session ran its turns in another folder than
// psyche_turn_folder (or does not say where) gives the generation only: the
// state is hydrated without a session, and the loop launches a fresh one. Error "INVALID_ID:<id>"
// for a Self id (or the Psyche id made from it) that fails validate_id.
common::Result<WrapperState, std::string> new_wrapper_state(std::string_view self_id,
                                                            std::uint64_t period, std::uint32_t gen,
                                                            std::string_view session_name);
// The same for a Self id checked where it came in; only the Psyche id made
// from it is checked here.
common::Result<WrapperState, std::string> new_wrapper_state(
    const common::id_validate::AgentId& self_id, std::uint64_t period, std::uint32_t gen,
    std::string_view session_name);

// Unix seconds now, less the whole seconds elapsed since the instant (0 for
// a result before 1970).
std::uint64_t instant_to_epoch(MonotonicInstant instant);

// The instant that lies (Unix seconds now - epoch) seconds back; now for an
// epoch now or in the future. There and back stays within a few seconds.
MonotonicInstant epoch_to_instant(std::uint64_t epoch);

// Marks delivered, in one transaction, every undelivered row of the Psyche's
// spool (its flat perch folder) whose body is a signoff event
// (is_init_signoff_event) spooled before this wrapper built its state (by
// row id: WrapperState::newest_row_at_start), so that one
// left by an earlier generation cannot end this wrapper on its first message;
// every other row stays, in its order, and so does a signoff spooled since
// the start. A successor after a hand-off drains nothing. Logs "discarded <n> stale INIT_SIGNOFF(s)
// from spool for <psyche id>" when n > 0 (also when the marking failed); a spool that cannot be
// read leaves everything as it was, silently.
void drain_stale_init_signoffs(const WrapperState& state);

}  // namespace live::wrapper
