#pragma once
// The inner poll: each pass of the wrapper waits for the Psyche's next message
// by running the tool itself as `poll ... --once` for the Psyche's perch,
// which ends after its first delivery or once its pulse interval has passed.
// Its whole standard output is the message; its exit code 2 says that it left
// a pending hand-off to this wrapper.
//
// The poll runs in a session of its own with no descriptor of the wrapper but
// its own pipe ends, so that a host that ends the wrapper's process tree when
// it looks idle does not reach it; it is waited for without a time limit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/wrapper/state.hpp"

namespace live::wrapper {

// The pulse interval for the next poll: the one-time override, taken and
// cleared, when there is one, but never longer than the state's period (the
// watch interval for a period of 0); otherwise the state's period.
std::uint64_t select_pulse_period(WrapperState& state);

// "poll", "--psyche", then "--pulse-interval" and the period only when it is
// above 0 (an interval of 0 would make every poll a pulse), "--once", "--",
// the Psyche's id and "listen": the options stand first and the id after
// "--", so that an id beginning with "-" is never read as an option.
std::vector<std::string> inner_poll_args(std::string_view psyche_id, std::uint64_t period);

// Without a pulse period an inner poll would wait for a message forever, and
// the checks that run between polls (is Self gone, is a newer executable
// installed) would never run. Such a poll is given this interval instead (or
// the cadence's one-time interval when that is shorter); its pulse is only the
// wrapper's watch and never reaches the Psyche.
inline constexpr std::uint64_t kWatchIntervalSeconds = 120;

struct PollResult {
  int exit_code = -1;  // -1 when a signal ended the poll
  std::string output;  // standard output, decoded as UTF-8 (invalid bytes replaced)
  // The agent has no pulse period and the poll ended on its interval (the
  // watch's, or the cadence's one-time one) without a message: no pulse.
  bool watch_only = false;
};

// Runs one inner poll of the state's executable with the period of
// select_pulse_period (the watch interval for a period of 0) and the wrapper's environment with
// KEZ_UNDER_WRAPPER=1 (set once), and logs "poll exited code=<code> stderr=<standard error without
// colour sequences, trimmed>". Nothing, after "poll spawn FAILED: <why>", when it cannot be
// started.
std::optional<PollResult> poll_psyche(WrapperState& state);

}  // namespace live::wrapper
