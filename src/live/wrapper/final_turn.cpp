/*
 * Composes the signoff prompt, runs it as one resumed turn and then routes what the Psyche wrote.
 * Any briefs are spliced into the composed input first, so the log shows the text exactly as the
 * run gets it. Routing follows on each path, even when no run was started.
 */
#include "live/wrapper/final_turn.hpp"

#include "common/base/id_validate.hpp"
#include "live/wrapper/prompt.hpp"
#include "live/wrapper/route_after_turn.hpp"
#include "live/wrapper/run_request.hpp"
#include "live/wrapper/turn.hpp"

namespace live::wrapper {

FinalRun final_session(const WrapperState& state, std::string_view event,
                       const std::vector<std::string>& briefs) {
  state.log("INIT_SIGNOFF detected, firing final context save");
  std::string input = compose_run_input(state, event);
  if (!briefs.empty()) {
    // The briefs go after the current-time line, before the signoff itself.
    std::string before;
    for (const auto& brief : briefs) {
      before +=
          compose_llm_prompt_from_event(brief, [&](std::string_view line) { state.log(line); });
      before += "\n\n";
    }
    const auto first_line = input.find('\n');
    // With no line break the briefs go to the very front. Otherwise "T\nE" with one brief B
    // becomes "T\nB\n\nE".
    input.insert(first_line == std::string::npos ? 0 : first_line + 1, before);
  }
  state.log_private_block("[STDIN] " + std::to_string(input.size()) + " bytes to final:", input);
  // Keeps started false and exit_code -1 when the id is malformed or the run gives no result.
  FinalRun result;
  // The session id becomes an argument of the run.
  if (!common::id_validate::is_uuid_shape(state.session_uuid)) {
    state.log("[PSYCHE] final spawn failed: no session to resume");
  } else if (auto run =
                 run_resumed_turn(state, input, {"final spawn failed", "final wait failed"})) {
    result.started = true;
    result.exit_code = run->status.code();
    log_input_failure(state, "final_session", *run);
    log_run_output(state, "final", result.exit_code, run->out, run->err);
    log_dropped_output(state, "final", *run, input.size());
  }
  (void)route_after_psyche_run(state, "final", std::nullopt);
  state.log("Final psyche invocation complete, wrapper exiting");
  return result;
}

}  // namespace live::wrapper
