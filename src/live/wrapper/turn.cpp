/*
 * Carries one message through one resumed run and brings back its reply. compose_run_input builds
 * the text, and resume_session_without_row runs it, logs both ends and starts the routing. The
 * functions around it add the session-log row or hold back the reply of a failed run. No reply
 * together with -1 is what a turn gives that could not run or passed its limit; a run that printed
 * nothing gives its own exit code instead.
 */
#include "live/wrapper/turn.hpp"

#include <utility>

#include "common/base/id_validate.hpp"
#include "common/base/time.hpp"
#include "common/base/trace.hpp"
#include "common/base/utf8.hpp"
#include "common/msg/event_line.hpp"
#include "common/tracked/session_log.hpp"
#include "live/wrapper/passive_context.hpp"
#include "live/wrapper/prompt.hpp"
#include "live/wrapper/reply_text.hpp"
#include "live/wrapper/run_request.hpp"

namespace live::wrapper {

namespace {

constexpr std::size_t kLabelChars = 40;

constexpr std::size_t kPreviewChars = 100;

// "[MSG] from=<first line, 40 characters>: "<the next lines, 100 characters>""
// under ZUT_TRACE; otherwise the sender and the length only.
std::string message_log_line(std::string_view msg) {
  if (!common::trace::enabled()) {
    const auto sender = common::event_line::parse_event_from_attr(msg);
    return "[MSG] from=" + sender.value_or("(none)") + ": (" + std::to_string(msg.size()) +
           " bytes)";
  }
  const auto lines = common::utf8::split_lines(common::utf8::trim(msg));
  const std::string_view label = lines.empty() ? std::string_view() : lines.front();
  // The later lines are joined by blanks to keep the log entry on one line: "A", "B", "C" give the
  // label A and the preview "B C", the last blank trimmed off.
  std::string rest;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    rest += lines[i];
    rest += ' ';
  }
  const auto preview = common::utf8::trim(common::utf8::prefix_chars(rest, kPreviewChars));
  return "[MSG] from=" + std::string(common::utf8::prefix_chars(label, kLabelChars)) + ": \"" +
         std::string(preview) + "\"";
}

}  // namespace

std::string compose_run_input(const WrapperState& state, std::string_view msg) {
  const auto prompt =
      compose_llm_prompt_from_event(msg, [&](std::string_view line) { state.log(line); });
  // An empty note adds no line of its own, so the prompt then follows the time line directly.
  const std::string note = state.turn_note.empty() ? std::string() : state.turn_note + "\n";
  return "[Current time: " + common::time::now_local_rfc3339() + "]\n" + note + prompt +
         compose_passive_context(state.self_id);
}

TurnResult resume_session_with_exit(const WrapperState& state, std::string_view msg) {
  auto turn = resume_session_without_row(state, msg);
  // The reply decides, not the exit code: a run that printed something and ended with status 1
  // gets its row too, though resume_session_checked then withholds its text.
  if (turn.reply) append_turn_row(state);
  return turn;
}

void append_turn_row(const WrapperState& state) {
  if (auto worktree = known_agent_worktree(state)) {
    (void)common::session_log::append_session_entry_in(worktree->folder, state.self_id,
                                                       state.session_uuid, "pulse");
  }
}

TurnResult resume_session_without_row(const WrapperState& state, std::string_view msg) {
  state.log(message_log_line(msg));
  const std::string input = compose_run_input(state, msg);
  state.log_private_block("[STDIN] " + std::to_string(input.size()) + " bytes to resume:", input);

  // The session id becomes an argument of the run.
  if (!common::id_validate::is_uuid_shape(state.session_uuid)) {
    state.log("[PSYCHE] spawn failed: the session id is not a uuid: " + state.session_uuid);
    return {std::nullopt, -1};
  }
  auto run = run_resumed_turn(state, input, {"spawn failed", "resume wait failed"});
  if (!run) return {std::nullopt, -1};
  log_input_failure(state, "resume_session_with_exit", *run);
  // Tested before the status and the output are read, so that text cut off by the limit cannot
  // pass for a reply.
  if (run->timed_out) {
    state.log("[PSYCHE] the turn passed its limit of " + std::to_string(state.turn_limit.count()) +
              " ms and was ended with its process group; its output is not used");
    return {std::nullopt, -1};
  }
  const int exit_code = run->status.code();
  const std::string out = common::utf8::lossy(run->out);
  const std::string err = common::utf8::lossy(run->err);
  if (!common::utf8::trim(err).empty()) state.log_block("[PSYCHE] resume stderr:", err);
  log_dropped_output(state, "resume", *run, input.size());
  // The raw output is tested, before extract_reply_text: any printed byte makes this a turn with a
  // reply, and a silent run returns here without routing.
  if (out.empty()) {
    state.log("[PSYCHE] resume (exit=" + std::to_string(exit_code) + "): (no output)");
    return {std::nullopt, exit_code};
  }
  std::string reply = extract_reply_text(out);
  state.log_private_block("[PSYCHE] resume (exit=" + std::to_string(exit_code) + "):", reply);
  // Runs whatever the exit code was, and before the return, so a caller gets the reply only once
  // the routing is through.
  route_after_psyche_run(state, "resume", input);
  return {std::move(reply), exit_code};
}

std::optional<std::string> resume_session_checked(const WrapperState& state, std::string_view msg) {
  auto turn = resume_session_with_exit(state, msg);
  // By now the routing and the row are done; only the delivery is held back. A turn without a
  // reply passes through and gives nothing, without this log line.
  if (turn.reply && turn.exit_code != 0) {
    state.log("[PSYCHE] the turn ended with exit=" + std::to_string(turn.exit_code) +
              "; its output is not delivered");
    return std::nullopt;
  }
  return std::move(turn.reply);
}

}  // namespace live::wrapper
