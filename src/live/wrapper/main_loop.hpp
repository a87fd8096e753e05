#pragma once
// The Psyche wrapper's process: `_psyche-wrapper <self id> <period> <gen>
// <session name>` builds its state and runs one loop until the Psyche is no
// longer needed. Each pass runs one inner poll for the Psyche's perch and
// hands what it printed to exactly one of: the final turn (a signoff), the
// on-request echo commune, a drop file, or one ordinary turn of the
// Psyche, whose REPLY and NOTIFY markers then go out as messages. Around the
// poll each pass asks whether Self is gone, fires the echo-commune cadence,
// looks for a newer installed executable to hand off to, checks that the
// Psyche's perch is still in service, and starts the session afresh once a
// day.
//
// The Psyche's perch is in service while its `ready` marker exists in the
// nested folder under Self's perch; `live start` makes it there and in the
// flat folder (where senders, commune and signoff look), and the clean-up
// takes both out of service.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "live/wrapper/state.hpp"

namespace live::wrapper {

inline constexpr std::uint32_t MAX_CONSECUTIVE_EMPTY_EXITS = 3;
inline constexpr std::chrono::seconds kDailyRefresh{86400};

// <kezery>/<self>/nested/<self>-psyche/ready: the marker the loop checks.
std::filesystem::path psyche_ready_file(const WrapperState& state);

// The start (a fresh launch unless hydrated with a session), the loop and
// the clean-up.
void run(WrapperState& state);

// `_psyche-wrapper`: status 0 once the loop has ended, 1 for a refused id
// and for a second wrapper of the agent (admit_wrapper), which ends before it
// changes anything and says why in the agent's wrapper log.
int run_psyche_wrapper(const cli::cmd::PsycheWrapper& command);

}  // namespace live::wrapper
