/*
 * Builds the process request shared by the Psyche's runs, starts resumed turns with it and logs
 * what came of them. A request first needs Self's worktree and its git record, which
 * known_agent_worktree keeps in the state and checks again on each call. run_resumed_turn then
 * runs the request tied to this process and turns each kind of failure into a log line and an
 * empty result. The logging helpers read the finished run and change nothing in it.
 */
#include "live/wrapper/run_request.hpp"

#include <utility>

#include "common/base/utf8.hpp"
#include "common/home/kezery.hpp"
#include "common/tracked/tracked.hpp"
#include "live/wrapper/reply_text.hpp"
#include "platform/path_text.hpp"
#include "platform/spawn_tied.hpp"

namespace live::wrapper {

// The order matters to psyche_launch_args, which cuts the "--resume" pair out by position: the
// flag must stay at index 1 and the id at index 2. The id is put in unchecked, so a caller that
// means to resume has to check its shape first.
std::vector<std::string> psyche_run_args(std::string_view session_uuid) {
  return {"-p",
          "--resume",
          std::string(session_uuid),
          "--model",
          "sonnet",
          "--fallback-model",
          "opus",
          "--effort",
          "medium",
          "--permission-mode",
          "acceptEdits",
          "--setting-sources",
          "user",
          "--disable-slash-commands",
          "--tools",
          "Read,Edit,Write"};
}

std::filesystem::path psyche_turn_folder(std::string_view self_id) {
  return common::kezery::agent_worktree_path(self_id);
}

common::Result<KnownWorktree, std::string> known_agent_worktree(const WrapperState& state) {
  // The remembered worktree is used only while its record still holds, so each call makes this
  // check instead of relying on an earlier one.
  if (const auto& known = state.known_worktree;
      known && common::tracked::worktree_record_holds(known->folder, known->admin)) {
    return *known;
  }
  // Forgotten before the look-up, so that a failure below leaves no stale entry behind. The field
  // can change although the state is const.
  state.known_worktree.reset();
  auto folder = common::tracked::ensure_agent_worktree(state.self_id);
  if (!folder)
    return common::err("no worktree for " + state.self_id + ": " + folder.error().message());
  auto admin = common::tracked::worktree_admin_dir(*folder);
  if (!admin)
    return common::err("no worktree for " + state.self_id + ": the seed has no record of it");
  // Stored only once both the folder and its record are known; a half-filled entry could not be
  // checked on the next call.
  state.known_worktree = KnownWorktree{std::move(folder).value(), std::move(*admin)};
  return *state.known_worktree;
}

common::Result<platform::SpawnRequest, std::string> psyche_run_request(
    const WrapperState& state, std::vector<std::string> args, std::string input) {
  auto worktree = known_agent_worktree(state);
  if (!worktree) return common::err(std::move(worktree).error());
  platform::SpawnRequest request;
  request.program = state.cli_binary;
  request.args = std::move(args);
  request.cwd = worktree->folder;
  // An entry with no value takes the variable out of the child's environment. GIT_INDEX_FILE and
  // GIT_COMMON_DIR have to go as well, because inherited values would point git at another index
  // or repository in spite of the two set here.
  request.env = {{"KEZ_SESSION_ID", std::nullopt},
                 {"GIT_DIR", platform::path_utf8(worktree->admin)},
                 {"GIT_WORK_TREE", platform::path_utf8(worktree->folder)},
                 {"GIT_INDEX_FILE", std::nullopt},
                 {"GIT_COMMON_DIR", std::nullopt}};
  request.input = std::move(input);
  // A wrapper asked to stop ends the turn it waits for, hung or not.
  request.pass_on_stop = true;
  request.time_limit = state.turn_limit;
  request.max_output_bytes = kRunOutputBytes;
  return request;
}

std::optional<platform::ChildOutput> run_resumed_turn(const WrapperState& state,
                                                      const std::string& input,
                                                      TurnFailureWords words) {
  // The input is copied into the request, so the caller can still log it and measure its size
  // after the run.
  auto request = psyche_run_request(state, psyche_run_args(state.session_uuid), input);
  if (!request) {
    state.log("[PSYCHE] " + std::string(words.spawn) + ": " + request.error());
    return std::nullopt;
  }
  // A wrapper killed outright takes its turn with it, whatever the turn
  // started: the next wrapper runs the same message on the same session.
  auto run = platform::run_captured_tied(*request);
  if (!run) {
    // Only SpawnFailed means that the program did not start. Any other error came after the start
    // and is logged with the `wait` words, though the caller gets the same empty result for both.
    const bool started = run.error().kind != platform::SpawnError::Kind::SpawnFailed;
    state.log("[PSYCHE] " + std::string(started ? words.wait : words.spawn) + ": " +
              run.error().message());
    return std::nullopt;
  }
  return std::move(run).value();
}

void log_input_failure(const WrapperState& state, std::string_view step,
                       const platform::ChildOutput& run) {
  if (!run.input_error) return;
  state.log("[STDIN] " + std::string(step) + " write failed: " + run.input_error->message());
}

void log_dropped_output(const WrapperState& state, std::string_view what,
                        const platform::ChildOutput& run, std::size_t input_size) {
  // A run that did not take its whole prompt answered something else.
  if (run.input_taken < input_size) {
    // With an input of 5000 bytes of which 4096 were taken, the line reads "took only 4096 of the
    // 5000 bytes of its input".
    state.log("[PSYCHE] " + std::string(what) + " took only " + std::to_string(run.input_taken) +
              " of the " + std::to_string(input_size) + " bytes of its input");
  }
  for (const auto& [stream, dropped] :
       {std::pair{"stdout", run.out_dropped}, std::pair{"stderr", run.err_dropped}}) {
    // Each stream is judged by itself, so a run may give no line, one or two. The kept and the
    // dropped bytes together make up what the stream printed.
    if (dropped == 0) continue;
    state.log("[PSYCHE] " + std::string(what) + " " + stream + ": kept the first " +
              std::to_string(kRunOutputBytes) + " bytes, dropped " + std::to_string(dropped) +
              " more");
  }
}

void log_run_output(const WrapperState& state, std::string_view what, int exit_code,
                    const std::string& out, const std::string& err) {
  const std::string code = std::to_string(exit_code);
  if (out.empty()) {
    state.log("[PSYCHE] " + std::string(what) + " (exit=" + code + "): (no output)");
  } else {
    // The log gets the reply taken out of the output, not the raw JSON stream. Output made of
    // blanks alone is not empty, so it comes here and is logged with an empty text.
    state.log_private_block("[PSYCHE] " + std::string(what) + " (exit=" + code + "):",
                            extract_reply_text(out));
  }
  if (!common::utf8::trim(err).empty()) {
    state.log_block("[PSYCHE] " + std::string(what) + " stderr:", err);
  }
}

}  // namespace live::wrapper
