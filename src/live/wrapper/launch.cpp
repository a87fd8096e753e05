/*
 * Starts a new client session and treats its id as provisional until the run has ended well. The
 * prompt goes in on standard input while the output is fed, chunk by chunk, to a watcher. The id
 * it finds goes into the wrapper's state and the published record at once, with the client still
 * running. A failure after that puts the former session and launch time back and rewrites or
 * removes the record. Only a launch that counts has its written work routed.
 */
#include "live/wrapper/launch.hpp"

#include <chrono>
#include <system_error>
#include <utility>

#include "common/base/env.hpp"
#include "common/base/id_validate.hpp"
#include "common/base/json.hpp"
#include "common/base/text_file.hpp"
#include "common/base/time.hpp"
#include "common/base/utf8.hpp"
#include "live/agents/wrapper_state_file.hpp"
#include "live/wrapper/lifecycle.hpp"
#include "live/wrapper/passive_context.hpp"
#include "live/wrapper/reply_text.hpp"
#include "live/wrapper/route_after_turn.hpp"
#include "live/wrapper/run_request.hpp"
#include "live/wrapper/turn.hpp"
#include "platform/path_text.hpp"
#include "platform/spawn.hpp"
#include "platform/spawn_tied.hpp"

namespace live::wrapper {

namespace fs = std::filesystem;

namespace {

std::string launch_text(const WrapperState& state) {
  return "\n\n---\nYou are " + state.psyche_id + ", the Psyche of the live agent " + state.self_id +
         " (generation " + std::to_string(state.gen) + ", session " + state.session_name +
         "). This is a fresh session. Read live_context.md in your working folder if it exists, "
         "then answer with one short line saying you are ready.";
}

}  // namespace

// Depends on the order psyche_run_args gives: the erase takes whatever stands at positions 1 and
// 2. An argument put ahead of the resume pair there would be lost, and the empty id would stay in
// the list.
std::vector<std::string> psyche_launch_args() {
  auto args = psyche_run_args("");
  // "-p", "--resume", <id>, ...: the resume pair goes.
  args.erase(args.begin() + 1, args.begin() + 3);
  args.insert(args.end(), {"--output-format", "stream-json", "--verbose"});
  return args;
}

fs::path psyche_instructions_path(const WrapperState& state) {
  if (auto root = common::env::text("CLAUDE_PLUGIN_ROOT"); root && !root->empty()) {
    const fs::path candidate = platform::path_from_utf8(*root) / "psyche.md";
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  // An executable at /plug/bin/kez gives /plug/psyche.md. This path is returned without a check
  // that it exists; init_session learns that when it reads the file.
  return state.exe.parent_path().parent_path() / "psyche.md";
}

std::optional<std::string> session_id_of_line(std::string_view line) {
  auto parsed = common::json::parse(common::utf8::trim(line));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("session_id");
  if (it == parsed->end() || !it->is_string()) return std::nullopt;
  auto id = it->get<std::string>();
  if (!common::id_validate::is_uuid_shape(id)) return std::nullopt;
  return id;
}

// A chunk may end anywhere in a line, so the unfinished tail waits in pending_ for the next call.
// If one chunk ends in the middle of the id, nothing is parsed until a later one brings the line
// break. Once an id is found, further output is ignored.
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
  // Drops the lines already examined, so that they are not parsed again with the next chunk.
  pending_.erase(0, start);
  if (found_) pending_.clear();
}

void publish_wrapper_state(const WrapperState& state) {
  const wrapper_state::WrapperHandoffState record{
      state.session_uuid, state.gen, instant_to_epoch(state.last_fresh_launch),
      platform::path_utf8(psyche_turn_folder(state.self_id))};
  if (auto written = wrapper_state::write_wrapper_state(state.psyche_id, record); !written) {
    state.log("[INIT] publishing wrapper-state.json failed: " + written.error().message());
  } else {
    state.log("[INIT] published session " + state.session_uuid + " in wrapper-state.json");
  }
}

std::string launch_exit_cause(int exit_code, std::string_view out, std::string_view err) {
  std::string cause = exit_code < 0 ? std::string("the client was ended from outside")
                                    : "the client ended with status " + std::to_string(exit_code);
  // A client ended from outside said nothing about why.
  if (exit_code < 0) return cause;
  std::string said = common::utf8::lossy(err);
  if (common::utf8::trim(said).empty()) {
    // The reply's words, not a stream's raw records.
    const std::string printed = common::utf8::lossy(out);
    said = extract_reply_text(printed);
    if (common::utf8::trim(said).starts_with('{')) said.clear();
  }
  // Trimmed before the search, or a closing line break would make the last line empty. Status 1
  // with "warn\nbad flag\n" on standard error gives "the client ended with status 1: bad flag".
  const std::string_view whole = common::utf8::trim(said);
  const auto last_break = whole.rfind('\n');
  // The substring starts at the line break itself, which the outer trim takes off.
  std::string_view last =
      common::utf8::trim(last_break == std::string_view::npos ? whole : whole.substr(last_break));
  if (last.empty()) return cause;
  // One line of the log, short enough to read in a terminal.
  constexpr std::size_t kWordsShown = 200;
  const std::string_view shown = common::utf8::prefix_chars(last, kWordsShown);
  cause += ": ";
  // Without the cast, a signed char would make the bytes of "é" (0xC3 0xA9) negative, thus below
  // 0x20, and turn them into blanks.
  for (const char c : shown) {
    cause += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
  }
  if (shown.size() < last.size()) cause += "...";
  return cause;
}

bool init_session(WrapperState& state) {
  const auto instructions_path = psyche_instructions_path(state);
  auto instructions = common::text_file::read_text_file(
      instructions_path, common::text_file::FileKind::PsycheInstructions);
  if (!instructions) {
    state.log("[INIT] no standing instructions at " + platform::path_utf8(instructions_path) +
              ": " + instructions.error().message() + "; launching without them");
  }
  const std::string input = "[Current time: " + common::time::now_local_rfc3339() + "]\n" +
                            (instructions ? *instructions : std::string()) + launch_text(state) +
                            compose_passive_context(state.self_id);
  state.log_private_block("[STDIN] " + std::to_string(input.size()) + " bytes to launch:", input);

  const std::string previous = state.session_uuid;
  const auto previous_launch = state.last_fresh_launch;
  // Taken before the client starts, so the recorded launch time does not include how long the
  // answer took.
  const auto launched_at = std::chrono::steady_clock::now();
  SessionIdWatcher watcher;
  bool published = false;
  // A launch that does not count leaves the state as it was, and the record
  // naming it again: a session that never answered is no one's to resume.
  const auto failed = [&](const std::string& cause) {
    state.log(std::string(kLaunchFailed) + cause);
    // Before publication the state has not been changed, so there is nothing to put back.
    if (!published) return false;
    state.session_uuid = previous;
    state.last_fresh_launch = previous_launch;
    // With no former session to name, the record is removed, so that it does not go on naming the
    // failed one.
    if (!previous.empty()) {
      publish_wrapper_state(state);
    } else {
      std::error_code ec;
      fs::remove(wrapper_state::wrapper_state_path(state.psyche_id), ec);
    }
    return false;
  };
  auto prepared = psyche_run_request(state, psyche_launch_args(), input);
  if (!prepared) return failed(prepared.error());
  platform::SpawnRequest request = std::move(prepared).value();
  // Runs during the run below and captures locals by reference, so it must not be called after
  // this function returns.
  request.on_stdout = [&](std::string_view chunk) {
    watcher.feed(chunk);
    if (published || !watcher.found()) return;
    state.session_uuid = *watcher.found();
    state.last_fresh_launch = launched_at;
    publish_wrapper_state(state);
    // Set even if writing the record failed: it also marks that the state was changed, which is
    // what failed must undo.
    published = true;
  };
  auto run = platform::run_captured_tied(request);
  if (!run) return failed(run.error().message());
  log_input_failure(state, "init_session", *run);
  log_run_output(state, "launch", run->status.code(), run->out, run->err);
  log_dropped_output(state, "launch", *run, input.size());
  // Tested before the status, so that a launch that hit the limit is reported as such and not by
  // its exit code. A limit count of 90000 reads as 90 s.
  if (run->timed_out) {
    return failed("no answer within " + std::to_string(state.turn_limit.count() / 1000) + " s");
  }
  if (!run->status.success()) {
    return failed(launch_exit_cause(run->status.code(), run->out, run->err));
  }
  if (!published) {
    // The watcher parses whole lines only; this line break completes a last record that came
    // without one.
    watcher.feed("\n");
    if (!watcher.found()) {
      return failed("the client gave no session id");
    }
    state.session_uuid = *watcher.found();
    state.last_fresh_launch = launched_at;
    publish_wrapper_state(state);
    published = true;
  }
  state.log(std::string(kLaunchAnswered));
  // Comes after the launch is logged as answered, and its result does not change the true returned
  // here.
  route_after_psyche_run(state, "launch", input);
  return true;
}

}  // namespace live::wrapper
