/*
 * Starts the Psyche's session, repeats a pulse that got no reply and makes the final context save.
 * init_session sends the standing instructions to a fresh run, picks the session id out of its
 * streamed output and publishes it; later turns resume that id from the state. The launch and the
 * final run both end by routing live_context.md, which may call back for one corrective turn after
 * a launch but not after the final run. Failures are logged and do not throw here, so a caller
 * learns of them from the state or the returned value.
 */
#include "live/wrapper/session.hpp"

#include <cstdlib>
#include <system_error>

#include "common/base/env.hpp"
#include "common/base/id_validate.hpp"
#include "common/base/json.hpp"
#include "common/base/text_file.hpp"
#include "common/base/time.hpp"
#include "common/base/utf8.hpp"
#include "common/home/kezery.hpp"
#include "live/agents/wrapper_state_file.hpp"
#include "live/wrapper/claude.hpp"
#include "live/wrapper/lifecycle.hpp"
#include "live/wrapper/passive_context.hpp"
#include "live/wrapper/prompt.hpp"
#include "live/wrapper/route_after_turn.hpp"
#include "platform/path_text.hpp"
#include "platform/spawn.hpp"

namespace live::wrapper {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCcs = "ccs";

// Opens with a blank line and a rule because it is joined straight onto the standing instructions,
// which need not end in a line feed.
std::string launch_text(const WrapperState& state) {
  return "\n\n---\nYou are " + state.psyche_id + ", the Psyche of the live agent " + state.self_id +
         " (generation " + std::to_string(state.gen) + ", session " + state.session_name +
         "). This is a fresh session. Read live_context.md in your working folder if it exists, "
         "then answer with one short line saying you are ready.";
}

// Whether a program of that name lies in a folder of PATH.
bool on_search_path(std::string_view name) {
  const auto path = common::env::text("PATH");
  if (!path) return false;
  std::string_view rest = *path;
  while (true) {
    const auto end = rest.find(':');
    // When no colon is left, `end` is npos and substr takes the whole rest, so the last folder is
    // tried before the loop gives up.
    const auto dir = rest.substr(0, end);
    // Empty and relative entries are passed over, so the answer does not depend on the current
    // folder.
    if (!dir.empty() && dir.front() == '/') {
      std::error_code ec;
      const auto candidate = platform::path_from_utf8(dir) / platform::path_from_utf8(name);
      // The error code form keeps an unreadable or missing folder from throwing; such an entry
      // just does not match.
      if (fs::is_regular_file(candidate, ec)) return true;
    }
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end + 1);
  }
}

void log_run_output(const WrapperState& state, std::string_view what, int exit_code,
                    const std::string& out, const std::string& err) {
  const std::string code = std::to_string(exit_code);
  if (out.empty()) {
    state.log("[PSYCHE] " + std::string(what) + " (exit=" + code + "): (no output)");
  } else {
    state.log_private_block("[PSYCHE] " + std::string(what) + " (exit=" + code + "):",
                            extract_reply_text(out));
  }
  if (!common::utf8::trim(err).empty()) {
    state.log_block("[PSYCHE] " + std::string(what) + " stderr:", err);
  }
}

}  // namespace

std::vector<std::string> psyche_launch_args() {
  auto args = psyche_run_args("");
  // "-p", "--resume", <id>, ...: the resume pair goes.
  args.erase(args.begin() + 1, args.begin() + 3);
  // The session id is read from the JSON lines that this format prints, one object to a line;
  // SessionIdWatcher depends on it.
  args.insert(args.end(), {"--output-format", "stream-json", "--verbose"});
  return args;
}

fs::path psyche_instructions_path(const WrapperState& state) {
  // The plugin root counts only if it really holds the file; a set but wrong variable falls
  // through to the place next to the program.
  if (auto root = common::env::text("CLAUDE_PLUGIN_ROOT"); root && !root->empty()) {
    const fs::path candidate = platform::path_from_utf8(*root) / "psyche.md";
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  // Two levels up from the program: /opt/x/bin/wrapper gives /opt/x/psyche.md. The path is
  // returned whether or not the file exists, and the caller deals with a failed read.
  return state.exe.parent_path().parent_path() / "psyche.md";
}

std::optional<std::string> session_id_of_line(std::string_view line) {
  auto parsed = common::json::parse(common::utf8::trim(line));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("session_id");
  if (it == parsed->end() || !it->is_string()) return std::nullopt;
  auto id = it->get<std::string>();
  // The id later becomes a command argument and goes into the state file, so anything not shaped
  // like a UUID is treated as no id at all.
  if (!common::id_validate::is_uuid_shape(id)) return std::nullopt;
  return id;
}

// Chunks may break a line anywhere, so the unfinished tail is kept in `pending_` until its line
// feed comes. With "a\nbc" the line "a" is examined, `start` becomes 2 and "bc" stays for the next
// call. Once an id is found, later chunks are ignored and the first id stands.
void SessionIdWatcher::feed(std::string_view chunk) {
  if (found_) return;
  pending_.append(chunk);
  std::size_t start = 0;
  while (!found_) {
    const auto end = pending_.find('\n', start);
    if (end == std::string::npos) break;
    found_ = session_id_of_line(std::string_view(pending_).substr(start, end - start));
    start = end + 1;
  }
  // Done once after the loop, since erasing inside it would shift the text that `start` indexes.
  pending_.erase(0, start);
  if (found_) pending_.clear();
}

void publish_wrapper_state(const WrapperState& state) {
  const wrapper_state::WrapperHandoffState record{
      state.session_uuid, state.gen, instant_to_epoch(state.last_fresh_launch),
      platform::path_utf8(psyche_turn_folder(state.self_id))};
  // A failed write is logged and goes no further: the session in memory stays usable, and only the
  // record on disk is behind.
  if (auto written = wrapper_state::write_wrapper_state(state.psyche_id, record); !written) {
    state.log("[INIT] publishing wrapper-state.json failed: " + written.error().message());
  } else {
    state.log("[INIT] published session " + state.session_uuid + " in wrapper-state.json");
  }
}

void init_session(WrapperState& state) {
  const auto instructions_path = psyche_instructions_path(state);
  auto instructions = common::text_file::read_text_file(instructions_path);
  // Missing instructions do not stop the launch; the text then consists of the time line, the
  // launch text and the passive context.
  if (!instructions) {
    state.log("[INIT] no standing instructions at " + platform::path_utf8(instructions_path) +
              ": " + instructions.error().message() + "; launching without them");
  }
  const std::string input = "[Current time: " + common::time::now_local_rfc3339() + "]\n" +
                            (instructions ? *instructions : std::string()) + launch_text(state) +
                            compose_passive_context(state.self_id);
  state.log_private_block("[STDIN] " + std::to_string(input.size()) + " bytes to launch:", input);

  const std::string previous = state.session_uuid;
  // Taken before the run, so the session's age counts from the start of the launch and not from
  // the moment its id was seen.
  const auto launched_at = std::chrono::steady_clock::now();
  SessionIdWatcher watcher;
  bool published = false;
  // The input is passed as a copy, because its size and text are needed again after the run. A
  // failure here or in the run itself returns before any routing.
  auto prepared = psyche_run_request(state, psyche_launch_args(), input);
  if (!prepared) {
    state.log("[INIT] launch failed: " + prepared.error());
    return;
  }
  platform::SpawnRequest request = std::move(prepared).value();
  // Runs while the child is still printing, so the id is in the state and on disk before the
  // launch turn ends. The state's session and launch time are set only when an id is found, which
  // leaves the earlier session in place after a launch without one. The locals captured by
  // reference outlive the run, which ends within this function.
  request.on_stdout = [&](std::string_view chunk) {
    watcher.feed(chunk);
    if (published || !watcher.found()) return;
    state.session_uuid = *watcher.found();
    state.last_fresh_launch = launched_at;
    publish_wrapper_state(state);
    published = true;
  };
  auto run = platform::run_captured(request);
  if (!run) {
    state.log("[INIT] launch failed: " + run.error().message());
    return;
  }
  log_run_output(state, "launch", run->status.code(), run->out, run->err);
  log_dropped_output(state, "launch", *run, input.size());
  if (!published) {
    // Closes a last line that came without a line feed; the watcher examines only finished lines
    // and would otherwise miss an id in it.
    watcher.feed("\n");
    if (watcher.found()) {
      state.session_uuid = *watcher.found();
      state.last_fresh_launch = launched_at;
      publish_wrapper_state(state);
    } else {
      state.log("[INIT] the launch gave no session id; keeping session " +
                (previous.empty() ? std::string("(none)") : previous));
      return;
    }
  }
  // The line keeps its old wording for readers of the log; nothing is
  // committed here: the routing below commits each slice it writes.
  state.log("auto-commit: git_commit_context after init_session");
  ensure_tracked_root();
  StateResumer resumer(state);
  // The launch text serves as the last prompt, so a missing project slice can lead to a corrective
  // turn only if that text carried project context. The session id has to be in the state by now,
  // as that turn resumes it.
  route_live_context_md(state, input, resumer);
}

std::optional<std::string> resume_session_checked(const WrapperState& state, std::string_view msg) {
  auto turn = resume_session_with_exit(state, msg);
  // Output of a run that ended with an error is held back, so the recovery below sees it as no
  // reply and goes on to its next tier. A turn without a reply needs no line here and is returned
  // empty as it is.
  if (turn.reply && turn.exit_code != 0) {
    state.log("[PSYCHE] the turn ended with exit=" + std::to_string(turn.exit_code) +
              "; its output is not delivered");
    return std::nullopt;
  }
  return std::move(turn.reply);
}

std::optional<std::string> handle_pulse_trigger_recovery(WrapperState& state,
                                                         std::string_view msg) {
  state.log("[PULSE-RECOVERY] tier 1: the pulse got no reply; running it once more");
  if (auto reply = resume_session_checked(state, msg)) {
    state.log("[PULSE-RECOVERY] tier 1 recovered");
    return reply;
  }
  // A second tier would only repeat the first when the state already runs with ccs.
  if (state.cli_binary == kCcs) {
    state.log("[PULSE-RECOVERY] gave up: already running with ccs");
    return std::nullopt;
  }
  if (!on_search_path(kCcs)) {
    state.log("[PULSE-RECOVERY] tier 2 skipped: ccs is not installed");
    return std::nullopt;
  }
  state.log("[PULSE-RECOVERY] tier 2: running the pulse with ccs");
  // The trial runs on a copy, so the caller's command changes only after ccs has answered. If ccs
  // fails as well, later runs keep the command they had.
  WrapperState trial = state;
  trial.cli_binary = std::string(kCcs);
  if (auto reply = resume_session_checked(trial, msg)) {
    state.cli_binary = std::string(kCcs);
    state.log("[PULSE-RECOVERY] tier 2 recovered; later runs use ccs");
    return reply;
  }
  state.log("[PULSE-RECOVERY] gave up after tier 2");
  return std::nullopt;
}

// The routing at the end runs whether or not the final run could be made, so that what already
// stands in the file is still judged. `started` and `exit_code` are set only when the run gave an
// outcome.
FinalRun final_session(const WrapperState& state, std::string_view envelope,
                       const std::vector<std::string>& briefs) {
  state.log("INIT_SIGNOFF detected, firing final context save");
  std::string input = compose_run_input(state, envelope);
  if (!briefs.empty()) {
    // The briefs go after the current-time line, before the signoff itself.
    std::string before;
    for (const auto& brief : briefs) {
      before +=
          compose_llm_prompt_from_envelope(brief, [&](std::string_view line) { state.log(line); });
      // The blank line keeps each brief apart from the next, and the last one from the text that
      // follows.
      before += "\n\n";
    }
    const auto first_line = input.find('\n');
    // With "T\nrest" the line feed is at 1 and the briefs go in at 2, which gives "T\n", the
    // briefs, then "rest". Text without a line feed gets them in front.
    input.insert(first_line == std::string::npos ? 0 : first_line + 1, before);
  }
  state.log_private_block("[STDIN] " + std::to_string(input.size()) + " bytes to final:", input);
  FinalRun result;
  // The session id becomes an argument of the run.
  if (!common::id_validate::is_uuid_shape(state.session_uuid)) {
    state.log("[PSYCHE] final spawn failed: no session to resume");
  } else if (auto run =
                 run_resumed_turn(state, input, {"final spawn failed", "final wait failed"})) {
    result.started = true;
    result.exit_code = run->status.code();
    log_run_output(state, "final", result.exit_code, run->out, run->err);
    log_dropped_output(state, "final", *run, input.size());
  }
  // The line keeps its old wording for readers of the log; nothing is
  // committed here: the routing below commits each slice it writes.
  state.log("auto-commit: git_commit_context after final_session");
  ensure_tracked_root();
  // No prompt is handed over below, which rules out the corrective turn; the resumer is there only
  // because the routine takes a dispatcher.
  StateResumer resumer(state);
  (void)route_live_context_md(state, std::nullopt, resumer);
  state.log("Final psyche invocation complete, wrapper exiting");
  return result;
}

}  // namespace live::wrapper
