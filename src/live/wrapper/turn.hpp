#pragma once
// One ordinary turn of the Psyche: every ordinary message that reaches the
// Psyche becomes one non-interactive `claude -p --resume <session>` run (see
// run_request.hpp), its standard input carrying the message as a prompt and
// its standard output carrying the Psyche's reply, followed by the routing of
// what the Psyche wrote.

#include <optional>
#include <string>
#include <string_view>

#include "live/wrapper/route_after_turn.hpp"
#include "live/wrapper/state.hpp"

namespace live::wrapper {

// "[Current time: <local RFC 3339 time>]\n", the message as a prompt
// (compose_llm_prompt_from_event) and Self's passive context, with nothing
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

// The same turn without its session-log row, for a caller that delivers the
// reply first and then appends the row (append_turn_row) when the turn gave a
// reply: the sender does not wait for the row's synced write. (Pulses and
// file drops, which no sender waits on, keep the row before the delivery.)
TurnResult resume_session_without_row(const WrapperState& state, std::string_view msg);

// Appends the `pulse` row of a turn to Self's session log; a failed append
// is dropped (the turn's result does not hang on its row).
void append_turn_row(const WrapperState& state);

// One ordinary turn: the reply of resume_session_with_exit when its run ended
// with status 0 and printed something; nothing otherwise (a failed run's
// output is no reply to deliver).
std::optional<std::string> resume_session_checked(const WrapperState& state, std::string_view msg);

}  // namespace live::wrapper
