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
#include "live/wrapper/markers.hpp"
#include "live/wrapper/state.hpp"
#include "platform/spawn.hpp"

namespace live::wrapper {

inline constexpr std::uint32_t MAX_CONSECUTIVE_EMPTY_EXITS = 3;
inline constexpr std::chrono::seconds kDailyRefresh{86400};

// <kezery>/<self>/nested/<self>-psyche/ready: the marker the loop checks.
std::filesystem::path psyche_ready_file(const WrapperState& state);

// The recipient of a REPLY marker: the sender of the message the Psyche
// answered (the `from` of its first EVENT element), or Self when it names
// none or names the Psyche itself (an echo-commune brief), which would
// otherwise loop back into the Psyche's own inbox.
std::string reply_target(const WrapperState& state, std::string_view msg);

// Delivers the markers of a reply in their order, each from the Psyche:
// REPLY to reply_target, NOTIFY to Self; another type is logged and dropped.
// A delivery that fails in any way is dropped and the next one follows.
void deliver_markers(const WrapperState& state, std::string_view msg,
                     const std::vector<Marker>& markers);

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

// Takes the Psyche's perch out of service (both folders) and removes the
// wrapper pid file when it names this process. Never after a hand-off.
void cleanup(const WrapperState& state);

// The start (a fresh launch unless hydrated with a session), the loop and
// the clean-up.
void run(WrapperState& state);

// `_psyche-wrapper`: status 0 once the loop has ended, 1 for a refused id
// and for a second wrapper of the agent (admit_wrapper), which ends before it
// changes anything and says why in the agent's wrapper log.
int run_psyche_wrapper(const cli::cmd::PsycheWrapper& command);

}  // namespace live::wrapper
