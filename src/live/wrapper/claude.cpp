/*
 * Carries one message through one run of the Claude command line and turns what the run prints
 * into a reply. resume_session_with_exit leads: it composes the input, checks the session id, lets
 * run_resumed_turn start the child and wait for it, extracts the reply, and then routes what was
 * written and appends a log row. Routing is handed a StateResumer, through which a corrective turn
 * comes back into that same function. The worktree's place is cached in the WrapperState, which is
 * written even through a const reference, so calls sharing one state share that cache.
 */
#include "live/wrapper/claude.hpp"

#include "common/base/id_validate.hpp"
#include "common/base/json.hpp"
#include "common/base/time.hpp"
#include "common/base/trace.hpp"
#include "common/base/utf8.hpp"
#include "common/home/kezery.hpp"
#include "common/msg/event_line.hpp"
#include "common/tracked/kezery_tracked.hpp"
#include "common/tracked/session_log.hpp"
#include "common/tracked/tracked.hpp"
#include "live/context/context.hpp"
#include "live/wrapper/passive_context.hpp"
#include "live/wrapper/prompt.hpp"
#include "platform/path_text.hpp"
#include "platform/spawn.hpp"

namespace live::wrapper {

namespace {

constexpr std::size_t kLabelChars = 40;
constexpr std::size_t kPreviewChars = 100;

// "[MSG] from=<first line, 40 characters>: "<the next lines, 100 characters>""
// under ZUT_TRACE; otherwise the sender and the length only.
std::string message_log_line(std::string_view msg) {
  // Without tracing, no text of the message body reaches this line, only its sender and its size
  // in bytes.
  if (!common::trace::enabled()) {
    const auto sender = common::event_line::parse_event_from_attr(msg);
    return "[MSG] from=" + sender.value_or("(none)") + ": (" + std::to_string(msg.size()) +
           " bytes)";
  }
  // A blank message can give no lines, and front() on an empty vector is undefined, hence the test
  // before the label is taken.
  const auto lines = common::utf8::split_lines(common::utf8::trim(msg));
  const std::string_view label = lines.empty() ? std::string_view() : lines.front();
  std::string rest;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    rest += lines[i];
    rest += ' ';
  }
  const auto preview = common::utf8::trim(common::utf8::prefix_chars(rest, kPreviewChars));
  return "[MSG] from=" + std::string(common::utf8::prefix_chars(label, kLabelChars)) + ": \"" +
         std::string(preview) + "\"";
}

// Null for a value that is no object, for a missing key and for a member that is no string, so
// callers need no checks of their own. The pointer leads into `value` and is good only while that
// lives unchanged.
const common::json::Json* string_member(const common::json::Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? &*it : nullptr;
}

}  // namespace

// The session id is the only argument that varies, and its shape is not checked here;
// resume_session_with_exit does that before the list is built. The prompt is not among the
// arguments, since it goes in on standard input.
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
  if (const auto& known = state.known_worktree;
      known && common::tracked::worktree_record_holds(known->folder, known->admin)) {
    return *known;
  }
  // Forgotten before the look-up, so that a look-up that fails leaves no outdated pair behind for
  // the next call.
  state.known_worktree.reset();
  auto folder = common::tracked::ensure_agent_worktree(state.self_id);
  if (!folder)
    return common::err("no worktree for " + state.self_id + ": " + folder.error().message());
  auto admin = common::tracked::worktree_admin_dir(*folder);
  if (!admin)
    return common::err("no worktree for " + state.self_id + ": the seed has no record of it");
  // Stored only once both folder and record are known: the cache holds a full pair or nothing.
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
  // An entry without a value removes the variable. An inherited GIT_INDEX_FILE or GIT_COMMON_DIR
  // would take precedence over what git derives from GIT_DIR, and the run would then work on
  // another index or repository than this worktree's.
  request.env = {{"KEZ_SESSION_ID", std::nullopt},
                 {"GIT_DIR", platform::path_utf8(worktree->admin)},
                 {"GIT_WORK_TREE", platform::path_utf8(worktree->folder)},
                 {"GIT_INDEX_FILE", std::nullopt},
                 {"GIT_COMMON_DIR", std::nullopt}};
  request.input = std::move(input);
  // A wrapper asked to stop ends the turn it waits for, hung or not.
  request.pass_on_stop = true;
  // Passing the limit is not reported as an error of the run; it shows as timed_out in the output,
  // which the caller must test.
  request.time_limit = state.turn_limit;
  request.max_output_bytes = kRunOutputBytes;
  return request;
}

void log_dropped_output(const WrapperState& state, std::string_view what,
                        const platform::ChildOutput& run, std::size_t input_size) {
  // A run that did not take its whole prompt answered something else.
  if (run.input_taken < input_size) {
    state.log("[PSYCHE] " + std::string(what) + " took only " + std::to_string(run.input_taken) +
              " of the " + std::to_string(input_size) + " bytes of its input");
  }
  for (const auto& [stream, dropped] :
       {std::pair{"stdout", run.out_dropped}, std::pair{"stderr", run.err_dropped}}) {
    if (dropped == 0) continue;
    state.log("[PSYCHE] " + std::string(what) + " " + stream + ": kept the first " +
              std::to_string(kRunOutputBytes) + " bytes, dropped " + std::to_string(dropped) +
              " more");
  }
}

std::string compose_run_input(const WrapperState& state, std::string_view msg) {
  const auto prompt =
      compose_llm_prompt_from_envelope(msg, [&](std::string_view line) { state.log(line); });
  // The note brings its own line feed, so an empty note leaves no blank line between the time and
  // the prompt.
  const std::string note = state.turn_note.empty() ? std::string() : state.turn_note + "\n";
  return "[Current time: " + common::time::now_local_rfc3339() + "]\n" + note + prompt +
         compose_passive_context(state.self_id);
}

// Only a run that could not be had gives nothing. A nonzero exit code or a passed time limit comes
// back inside the ChildOutput for the caller to judge.
std::optional<platform::ChildOutput> run_resumed_turn(const WrapperState& state,
                                                      const std::string& input,
                                                      TurnFailureWords words) {
  auto request = psyche_run_request(state, psyche_run_args(state.session_uuid), input);
  if (!request) {
    state.log("[PSYCHE] " + std::string(words.spawn) + ": " + request.error());
    return std::nullopt;
  }
  auto run = platform::run_captured(*request);
  if (!run) {
    // Any error kind other than SpawnFailed counts as a child that had started, and so takes the
    // `wait` words.
    const bool started = run.error().kind != platform::SpawnError::Kind::SpawnFailed;
    state.log("[PSYCHE] " + std::string(started ? words.wait : words.spawn) + ": " +
              run.error().message());
    return std::nullopt;
  }
  return std::move(run).value();
}

TurnResult resume_session_with_exit(const WrapperState& state, std::string_view msg) {
  state.log(message_log_line(msg));
  const std::string input = compose_run_input(state, msg);
  state.log_private_block("[STDIN] " + std::to_string(input.size()) + " bytes to resume:", input);

  // The session id becomes an argument of the run.
  if (!common::id_validate::is_uuid_shape(state.session_uuid)) {
    state.log("[PSYCHE] spawn failed: the session id is not a uuid: " + state.session_uuid);
    // -1 stands for a turn without a usable exit code; it is also given when the run could not be
    // had or ran out of time.
    return {std::nullopt, -1};
  }
  auto run = run_resumed_turn(state, input, {"spawn failed", "resume wait failed"});
  if (!run) return {std::nullopt, -1};
  // Tested before the output is looked at: the partial output of an ended run is neither taken as
  // a reply nor routed, and no pulse row is written for it.
  if (run->timed_out) {
    state.log("[PSYCHE] the turn passed its limit of " + std::to_string(state.turn_limit.count()) +
              " ms and was ended with its process group; its output is not used");
    return {std::nullopt, -1};
  }
  const int exit_code = run->status.code();
  // The streams are cut by bytes and may end inside a character, so they are converted before
  // being trimmed, logged or parsed.
  const std::string out = common::utf8::lossy(run->out);
  const std::string err = common::utf8::lossy(run->err);
  if (!common::utf8::trim(err).empty()) state.log_block("[PSYCHE] resume stderr:", err);
  // Stands before the return for empty output, so that a run that took only part of its input and
  // printed nothing is still reported.
  log_dropped_output(state, "resume", *run, input.size());
  // Only truly empty output ends the turn here, and the real exit code is kept. Output of white
  // space alone goes on with an empty reply and is still routed, as is output from a run with a
  // nonzero exit code.
  if (out.empty()) {
    state.log("[PSYCHE] resume (exit=" + std::to_string(exit_code) + "): (no output)");
    return {std::nullopt, exit_code};
  }
  std::string reply = extract_reply_text(out);
  state.log_private_block("[PSYCHE] resume (exit=" + std::to_string(exit_code) + "):", reply);
  // The line keeps its old wording for readers of the log; nothing is
  // committed here: the routing below commits each slice it writes.
  state.log("auto-commit: git_commit_context after resume_session_with_exit");
  ensure_tracked_root();
  StateResumer resumer(state);
  route_live_context_md(state, input, resumer);
  // The turn's result does not hang on its row: a failed append is dropped.
  if (auto worktree = known_agent_worktree(state)) {
    (void)common::session_log::append_session_entry_in(worktree->folder, state.self_id,
                                                       state.session_uuid, "pulse");
  }
  return {std::move(reply), exit_code};
}

// The order of preference shows in a stream of two lines, an assistant line with the text "a" and
// a result line with "b": `texts` holds "a", `last_result` holds "b", and the reply is "a".
std::string extract_reply_text(std::string_view output) {
  const std::string_view trimmed = common::utf8::trim(output);
  if (trimmed.empty()) return "";
  if (auto whole = common::json::parse(trimmed)) {
    if (const auto* result = string_member(*whole, "result")) return result->get<std::string>();
  }
  std::vector<std::string> texts;
  std::optional<std::string> last_result;
  for (auto line : common::utf8::split_lines(trimmed)) {
    line = common::utf8::trim(line);
    if (line.empty()) continue;
    auto parsed = common::json::parse(line);
    // A line that is not JSON is passed over, so a stray message or a last line cut short does not
    // spoil the rest of the stream.
    if (!parsed) continue;
    const auto* type = string_member(*parsed, "type");
    if (type && *type == "assistant") {
      const auto pointer = common::json::Json::json_pointer("/message/content");
      if (parsed->contains(pointer) && (*parsed)[pointer].is_array()) {
        for (const auto& element : (*parsed)[pointer]) {
          const auto* kind = string_member(element, "type");
          const auto* text = string_member(element, "text");
          // Content elements of other kinds, or without a text string, add nothing to the reply.
          if (kind && *kind == "text" && text) texts.push_back(text->get<std::string>());
        }
      }
    }
    // Looked for on each parsed line, whatever its type; a later result replaces an earlier one.
    if (const auto* result = string_member(*parsed, "result"))
      last_result = result->get<std::string>();
  }
  if (!texts.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) joined += (i ? "\n" : "") + texts[i];
    return joined;
  }
  if (last_result) return *last_result;
  // Plain text ends up here, and so does JSON that held neither assistant text nor a result: it
  // becomes the reply as it was printed.
  return std::string(trimmed);
}

void emit_inwrapper_boot(std::string_view self_id, std::string_view session_uuid) {
  if (!common::id_validate::validate_id(self_id)) return;
  // Read before the log is sealed, because the seal needs the generation. The seal in turn
  // precedes the boot row, which belongs to the fresh session and not to the log being closed.
  const auto status = live::context::read_psyche_status(self_id);
  const std::uint32_t gen = status ? status->generation : 1;
  // Each step is best effort: the fresh session runs whatever became of its rows.
  (void)common::session_log::seal_and_rotate(self_id, gen);
  (void)common::session_log::append_session_entry(self_id, session_uuid, "boot");
  common::kezery_tracked::bump_tracked_agent_info(self_id, "boot", {}, std::nullopt);
}

void ensure_tracked_root() { common::kezery::psyche_dir(); }

// A corrective turn is a full turn, with its own input, log lines, routing and pulse row. No limit
// on nesting is set here; how often it is called lies with the routing.
TurnResult StateResumer::resume(const std::string& msg) {
  return resume_session_with_exit(state_, msg);
}

}  // namespace live::wrapper
