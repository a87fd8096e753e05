#pragma once
// live/wrapper: the Psyche's wrapper process, one unit per job of it; this
// one is its loop, and the map of the others.
//
// The Psyche wrapper's process: `_psyche-wrapper <self id> <period> <gen>
// <session name>` builds its state and runs one loop until the Psyche is no
// longer needed. The story of one wrapper, each step with the unit that does
// it:
//
//   start      admit_wrapper (one wrapper per agent; live/agents), the state
//              (new_wrapper_state, lifecycle), a fresh session (init_session,
//              launch) unless a hand-off brought one, stale signoffs drained
//              (drain_stale_init_signoffs, lifecycle), and the message an
//              earlier wrapper left half done run first (resume_in_flight,
//              answer).
//   each pass  Self gone? (check_orphan, orphan), the echo-commune cadence
//              (fire_echo_commune_if_due, echo_fire), a newer executable
//              (handoff_if_available, successor), the perch still in service
//              (psyche_ready_file), the daily fresh session, then one inner
//              poll (poll_psyche, inner_poll) whose output goes to exactly
//              one arm:
//     a signoff            the final turn (final_session, final_turn), and
//                          the loop ends;
//     an echo request      fire_echo_commune_force (control, echo_fire);
//     a drop file          process_file_drop (control, file_drop);
//     a message            answer_message (answer): the message recorded in
//                          flight (in_flight), the turn run
//                          (resume_session_without_row, turn), what the
//                          Psyche wrote routed (route_after_psyche_run,
//                          route_after_turn), the REPLY and NOTIFY markers
//                          delivered (deliver_markers, markers; an answer
//                          to a Psyche counted in its chain: psyche_chain,
//                          chain_ledger), the record settled once they are
//                          out; a failed turn tried again, then its
//                          sender told;
//     a pulse              the same turn without the record, with one
//                          recovery turn when it gives nothing
//                          (pulse_recovery).
//   a stop     what the poll had handed over goes back to the inbox
//              (give_back), and the end takes the perch out of service
//              (cleanup, exit_cleanup), except after a hand-off.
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
