#pragma once
// The Psyche's Claude runs: every ordinary message that reaches the Psyche
// becomes one non-interactive `claude -p --resume <session>` run in its Self's
// own worktree of the tracked store, its standard input carrying the message
// as a prompt and its standard output carrying the Psyche's reply.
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

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.hpp"
#include "live/wrapper/log.hpp"
#include "live/wrapper/route_after_turn.hpp"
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
// Prepares, starts and waits for one resumed run of the Psyche in the
// state's session on `input`. Nothing, after one line "[PSYCHE] <words>: why",
// when the run could not be had; the session id is the caller's to check.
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

// Logs, for a run named `what`, how many bytes of each output went past
// kRunOutputBytes and were dropped, and how much of its `input_size` bytes of
// input it did not take; nothing when nothing was cut.
void log_dropped_output(const WrapperState& state, std::string_view what,
                        const platform::ChildOutput& run, std::size_t input_size);

// "[Current time: <local RFC 3339 time>]\n", the message as a prompt
// (compose_llm_prompt_from_envelope) and Self's passive context, with nothing
// after it.
std::string compose_run_input(const WrapperState& state, std::string_view msg);

// One turn of the Psyche for `msg`, waited for without a time limit. Logs the
// message ("[MSG] ..."), the input ("[STDIN] <n> bytes to resume:"), the
// run's standard error when not blank, and its reply or "(no output)". A run
// that cannot start (also a stored session that is not a uuid) is logged as
// "[PSYCHE] spawn failed: <why>" and gives no reply and -1. A run that
// printed something is followed by the routing of what the Psyche wrote (with
// the run's whole input as the prompt and this state as the dispatcher of a
// corrective turn) and a `pulse` row in Self's session log.
TurnResult resume_session_with_exit(const WrapperState& state, std::string_view msg);

// The reply in a run's standard output: the "result" text of one JSON object,
// else the text blocks of the "assistant" lines of a JSON-lines stream joined
// by line feeds, else the stream's last "result" text, else the trimmed
// output itself.
std::string extract_reply_text(std::string_view output);

// After the wrapper launched a fresh session while running: seals Self's
// session log under the generation of its psyche status (1 without one),
// appends the `boot` row of `session_uuid` and bumps Self's tracked agent
// record. Every failure is ignored.
void emit_inwrapper_boot(std::string_view self_id, std::string_view session_uuid);

// Makes sure the tracked store's root exists; the commit itself is the
// routing's.
void ensure_tracked_root();

// The state's own corrective-turn dispatcher: resume_session_with_exit.
class StateResumer : public ResumeRespawnDispatcher {
 public:
  explicit StateResumer(const WrapperState& state) : state_(state) {}
  TurnResult resume(const std::string& msg) override;

 private:
  const WrapperState& state_;
};

}  // namespace live::wrapper
