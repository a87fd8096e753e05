#pragma once
// How every Claude run of the Psyche is made (the fresh launch, the ordinary
// and the final turn): its arguments, its request in Self's own worktree of
// the tracked store, the start and wait of a resumed run, and what the log
// tells of its output.
//
// The run does not switch permission checks off. It accepts file edits, and
// its Read, Edit and Write tools work inside its working folder only; a write
// anywhere else is refused (a run without a terminal cannot be asked). Only
// the user's own settings are loaded, so a settings file that the Psyche
// might write into its folder cannot widen what a later run may do. The
// folder holds nothing that git reads as configuration: the seed repository,
// the other agents' and the projects' worktrees lie outside it. Its `.git`
// file is the Psyche's to rewrite, so every git that the run starts (the
// client's own, the tool's hooks) is given the worktree's repository by name.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.hpp"
#include "live/wrapper/log.hpp"
#include "live/wrapper/state.hpp"
#include "platform/spawn.hpp"

namespace live::wrapper {

// The arguments of a Psyche run after the program (the state's cli_binary),
// resuming `session_uuid`.
std::vector<std::string> psyche_run_args(std::string_view session_uuid);

// How much of each output stream of a Psyche run is kept: as much as one
// generation of the wrapper log holds, where both end up. The rest is read
// and only counted, so that a run printing without end neither stalls nor
// fills the wrapper's memory.
inline constexpr std::size_t kRunOutputBytes = static_cast<std::size_t>(kLogRotateBytes);

// Every Psyche run: the state's Claude Code command with `args`, in Self's
// worktree (set up first when missing), KEZ_SESSION_ID removed from its
// environment and GIT_DIR / GIT_WORK_TREE naming that worktree's repository
// as the seed records it, `input` on standard input, each output kept up to
// kRunOutputBytes. The error says why the worktree could not be had.
common::Result<platform::SpawnRequest, std::string> psyche_run_request(
    const WrapperState& state, std::vector<std::string> args, std::string input);

// How a resumed turn that never ran opens its log line: `spawn` when the run
// could not be prepared or started, `wait` when waiting for it failed.
struct TurnFailureWords {
  std::string_view spawn;
  std::string_view wait;
};

std::optional<platform::ChildOutput> run_resumed_turn(const WrapperState& state,
                                                      const std::string& input,
                                                      TurnFailureWords words);

// Self's worktree and its record in the seed: the ones an earlier call
// learnt while that record still holds (nothing but two small reads, no
// look-up in the store), else those of a look-up in the store (which sets
// the worktree up when missing), kept in the state for the next. So a
// removal, a prune or a new set-up of the worktree by doctor --fix or
// another process is learnt at the next call. The error says why the
// worktree could not be had.
common::Result<KnownWorktree, std::string> known_agent_worktree(const WrapperState& state);

// The folder every Psyche run of `self_id` works in: Self's worktree in the
// tracked store (not made here).
std::filesystem::path psyche_turn_folder(std::string_view self_id);

// Logs "[STDIN] <step> write failed: <error>" for a run whose standard input
// could not all be written (the child stopped reading or ended first);
// nothing when it took all of it. `step` names the run in the log:
// "resume_session_with_exit", "final_session", "init_session".
void log_input_failure(const WrapperState& state, std::string_view step,
                       const platform::ChildOutput& run);

// Logs, for a run named `what`, how many bytes of each output went past
// kRunOutputBytes and were dropped, and how much of its `input_size` bytes of
// input it did not take; nothing when nothing was cut.
void log_dropped_output(const WrapperState& state, std::string_view what,
                        const platform::ChildOutput& run, std::size_t input_size);

// Logs a run named `what` that ended with `exit_code`: its reply (or "(no
// output)") and its standard error when not blank.
void log_run_output(const WrapperState& state, std::string_view what, int exit_code,
                    const std::string& out, const std::string& err);

}  // namespace live::wrapper
