#pragma once
// The hand-off of a running Psyche to a newer installed executable: the
// wrapper starts its successor with its state and ends once the successor
// has taken over, leaving the Psyche's perch in service; the successor takes
// the session from wrapper-state.json.

#include <filesystem>
#include <string>
#include <vector>

#include "live/wrapper/state.hpp"
#include "platform/spawn.hpp"

namespace live::wrapper {

// The successor's arguments: `_psyche-wrapper -- <self id> <period> <gen>
// <session name>`, the configured period (never a one-time override).
std::vector<std::string> successor_args(const WrapperState& state);

// The successor's whole environment: this process's, with
// KEZ_WRAPPER_PREDECESSOR naming this process and ZUT_WRAPPER_HANDOFF=1
// last, each once.
platform::EnvList successor_env();

// Hands the Psyche to the newer executable at `target`: writes
// wrapper-state.json (flat folder), starts the successor detached with
// ZUT_WRAPPER_HANDOFF=1, waits until it has taken the state (its first log
// line), then names it in the wrapper pid file and ends this process with
// status 0, without any clean-up. Returns when that could not be done: the
// successor could not start, or ended or stayed silent before it took over
// (it is then ended and the state file written again); this wrapper carries
// on.
void perform_wrapper_handoff(WrapperState& state, const std::filesystem::path& target);

// Between polls: hands off when a newer executable is installed; returns
// when there is none or the hand-off could not be done.
void handoff_if_available(WrapperState& state);

// After the inner poll left a pending hand-off to this wrapper (its exit code
// 2): hands off as handoff_if_available does, saying so in the log.
void handoff_after_defer(WrapperState& state);

}  // namespace live::wrapper
