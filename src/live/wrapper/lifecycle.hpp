#pragma once
// The start of a Psyche wrapper: the conversion of its session's last fresh
// launch between the monotonic clock and Unix seconds (the form in which
// wrapper-state.json carries it to a successor), and the clean-up that runs
// once before the first poll.

#include <cstdint>

#include "live/wrapper/state.hpp"

namespace live::wrapper {

// Unix seconds now, less the whole seconds elapsed since the instant (0 for
// a result before 1970).
std::uint64_t instant_to_epoch(MonotonicInstant instant);

// The instant that lies (Unix seconds now - epoch) seconds back; now for an
// epoch now or in the future. There and back stays within a few seconds.
MonotonicInstant epoch_to_instant(std::uint64_t epoch);

// Marks delivered, in one transaction, every undelivered row of the Psyche's
// spool (its flat perch folder) whose body is a signoff envelope
// (is_init_signoff_envelope), so that one left by an earlier generation cannot
// end this wrapper on its first message; every other row stays, in its
// order. Logs "discarded <n> stale INIT_SIGNOFF(s) from spool for <psyche id>"
// when n > 0 (also when the marking failed); a spool that cannot be read
// leaves everything as it was, silently.
void drain_stale_init_signoffs(const WrapperState& state);

}  // namespace live::wrapper
