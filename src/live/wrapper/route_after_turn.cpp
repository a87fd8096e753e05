/*
 * Takes the live_context.md that a turn left in Self's worktree and decides whether to route it,
 * leave it or ask for it again. Control runs from route_after_psyche_run, or straight from a
 * caller, into route_live_context_md, which reads the file, tests it for a project slice and hands
 * it to route_body. The corrective turn goes out through the dispatcher and may come back into the
 * same routine on the same state, so a flag kept in that state stops the inner call. Each way out
 * gives a RouteLiveCtxOutcome and leaves a log line.
 */
#include "live/wrapper/route_after_turn.hpp"

#include <system_error>

#include "common/base/output.hpp"
#include "common/home/kezery.hpp"
#include "common/home/project_names.hpp"
#include "common/tracked/envelope.hpp"
#include "common/tracked/stored_context.hpp"
#include "common/tracked/tracked.hpp"
#include "live/context/router.hpp"
#include "live/wrapper/run_request.hpp"
#include "live/wrapper/turn.hpp"

namespace live::wrapper {

namespace {

constexpr std::string_view kPostWrite = "[LIVE-CONTEXT-POST-WRITE] ";
constexpr std::string_view kMalformed = "[LIVE-CONTEXT-MALFORMED] ";
constexpr std::string_view kKind = "llm-post-write";

// Clears the flag on every way out of the routing, an exception included.
class ReentrancyGuardSentinel {
 public:
  // The flag is held by reference to the caller's state, so a nested routing on the same state
  // sees it set.
  explicit ReentrancyGuardSentinel(bool& flag) : flag_(flag) { flag_ = true; }
  ~ReentrancyGuardSentinel() { flag_ = false; }
  // A copy would clear the flag when it died, while the outer routing was still running.
  ReentrancyGuardSentinel(const ReentrancyGuardSentinel&) = delete;
  ReentrancyGuardSentinel& operator=(const ReentrancyGuardSentinel&) = delete;

 private:
  bool& flag_;
};

const char* yes_no(bool b) { return b ? "true" : "false"; }

// Only the presence of a project slice counts here; its text is not looked at.
bool has_project_slice(std::string_view body) {
  return common::envelope::parse_two_slice(body).project.has_value();
}

// The written flags stay false and the message empty unless the caller fills them in.
RouteLiveCtxOutcome only(RouteLiveCtxOutcome::Kind kind) {
  RouteLiveCtxOutcome r;
  r.kind = kind;
  return r;
}

RouteLiveCtxOutcome routed(const context_route::RouteOutcome& outcome) {
  RouteLiveCtxOutcome r = only(RouteLiveCtxOutcome::Kind::Routed);
  r.project_written = outcome.project.is_written();
  r.live_written = outcome.live.is_written();
  return r;
}

// Routes a body that has a project slice and logs the slices' states.
RouteLiveCtxOutcome route_body(const WrapperState& state, const std::string& body,
                               std::string_view what) {
  // The body goes to the router as a model write: the same kind string names the write and shapes
  // its subject, and the source lets the router weigh it against words that Self wrote directly.
  const auto outcome = context_route::route_two_slice_with_precedence(
      state.self_id, body, kKind, context_route::route_short_subject(body, kKind),
      context_route::kSourceLlm);
  state.log(std::string(kPostWrite) + std::string(what) + " for " + state.self_id +
            " live=" + outcome.live.debug() + " project=" + outcome.project.debug());
  // Slices left uncommitted are only told in the log; the outcome returned below carries the two
  // written flags and nothing about this.
  if (!outcome.not_committed.empty())
    state.log_block(std::string(kPostWrite) + "not committed:", outcome.not_committed);
  return routed(outcome);
}

// Whether the last committed live file is a direct write: Self's words, which
// a save of the live slice alone must not wipe out unjudged.
bool last_commit_is_direct(const std::filesystem::path& worktree) {
  const auto committed = common::tracked::committed_file_bytes(worktree, "live_context.md",
                                                               common::tracked::kWriteLimit);
  // With no committed bytes to read, or with bytes that carry no precedence marker, the answer is
  // no, and the caller then leaves the file alone.
  if (!committed) return false;
  const auto marker = context_route::parse_precedence_marker(*committed);
  return marker && marker->source == context_route::kSourceDirect;
}

}  // namespace

std::string RouteLiveCtxOutcome::debug() const {
  const auto flags = [&] {
    return std::string("Routed { project_written: ") + yes_no(project_written) +
           ", live_written: " + yes_no(live_written) + " }";
  };
  switch (kind) {
    case Kind::Routed: return flags();
    case Kind::SkippedNoFile: return "SkippedNoFile";
    case Kind::SkippedNoProjectSlice: return "SkippedNoProjectSlice";
    case Kind::SkippedReentrancyGuard: return "SkippedReentrancyGuard";
    case Kind::IoError: return "IoError(" + common::output::debug_quote(message) + ")";
    case Kind::Respawned: return "Respawned(" + flags() + ")";
    case Kind::MalformedRetryExhausted: return "MalformedRetryExhausted";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new kind is not handled.
  return "SkippedNoFile";
}

std::string corrective_prompt() {
  return "Your previous write of live_context.md (in your working folder) did not honor the "
         "two-slice envelope contract. The file is missing the "
         "<project-context>...</project-context> envelope. Per psyche.md <context_save> rules (see "
         "<absorption> rule 4 and <output_envelope> rule 2), re-emit BOTH envelopes via the Write "
         "tool on live_context.md in your working folder. The project context this turn was "
         "non-empty (CURRENT_PROJECT_CONTEXT was supplied in your prompt) \u2014 emit a "
         "<project-context> envelope reflecting that content.";
}

// Works in two rounds at most. The first read routes the file at once if it has a project slice;
// otherwise the corrective turn is made only if a project name resolves and the prompt carried
// project context. The second read then settles the outcome, and there is no loop back, so a
// Psyche that keeps leaving the slice out costs one extra turn and no more.
RouteLiveCtxOutcome route_live_context_md(const WrapperState& state,
                                          const std::optional<std::string>& last_prompt,
                                          ResumeRespawnDispatcher& dispatcher) {
  using Kind = RouteLiveCtxOutcome::Kind;
  const std::string& self = state.self_id;
  // This test must come before the guard is built: a guard made by the nested call would clear the
  // flag on return, while the outer routing still needs it.
  if (state.live_ctx_route_in_flight) {
    state.log(std::string(kPostWrite) + "skip reentrancy_guard self_id=" + self);
    return only(Kind::SkippedReentrancyGuard);
  }
  ReentrancyGuardSentinel guard(state.live_ctx_route_in_flight);

  // Logs first and moves the message afterwards, since the log line still reads it.
  const auto io_error = [&](std::string message) {
    state.log(std::string(kPostWrite) + "io-error self_id=" + self + " err=" + message);
    RouteLiveCtxOutcome r = only(Kind::IoError);
    r.message = std::move(message);
    return r;
  };
  auto known = known_agent_worktree(state);
  if (!known) return io_error("ensure_agent_worktree: " + known.error());
  // Points into `known`, which therefore has to stay alive until the end of the routine.
  const auto worktree = &known->folder;
  const auto file = *worktree / "live_context.md";

  auto body = common::stored_context::read_context_body_stripped(file);
  if (!body) {
    // A missing file is an ordinary result, as the Psyche need not have written one; every other
    // read error is reported as IoError.
    if (body.error() == std::errc::no_such_file_or_directory) {
      state.log(std::string(kPostWrite) + "skip no-file self_id=" + self);
      return only(Kind::SkippedNoFile);
    }
    return io_error("read live_context.md: " + body.error().message());
  }
  if (has_project_slice(*body)) return route_body(state, *body, "route");

  const bool project_resolves =
      common::project_names::resolve_self_project_name_via_info_cwd(self).has_value();
  // A plain substring search over the whole prompt, so a turn without a prompt counts as having
  // had no project context.
  const bool prompt_had_project_ctx =
      last_prompt && last_prompt->find("CURRENT_PROJECT_CONTEXT") != std::string::npos;
  // Both conditions are needed for a corrective turn: without a project name the slice has nowhere
  // to go, and without project context in the prompt the Psyche had nothing to put in it.
  if (!project_resolves || !prompt_had_project_ctx) {
    state.log(std::string(kPostWrite) + "skip no-project-slice self_id=" + self +
              " project_resolves=" + yes_no(project_resolves) +
              " prompt_had_project_ctx=" + yes_no(prompt_had_project_ctx));
    // The Psyche's own write already stands in the file; over Self's words
    // it goes through the guard, which keeps them.
    if (last_commit_is_direct(*worktree))
      return route_body(state, *body, "route (over Self's words)");
    return only(Kind::SkippedNoProjectSlice);
  }

  state.log(std::string(kMalformed) + "respawning with corrective prompt self_id=" + self);
  // The turn's reply and exit code are not used; what the file holds afterwards is the only
  // evidence of success.
  dispatcher.resume(corrective_prompt());

  auto again = common::stored_context::read_context_body_stripped(file);
  // Any read failure here, a missing file included, counts as an exhausted retry, unlike on the
  // first read, where it gives SkippedNoFile or IoError.
  if (!again) {
    state.log(std::string(kMalformed) + "retry_exhausted self_id=" + self +
              " (read failed post-respawn: " + again.error().message() + ")");
    return only(Kind::MalformedRetryExhausted);
  }
  if (!has_project_slice(*again)) {
    state.log(std::string(kMalformed) + "retry_exhausted self_id=" + self);
    return only(Kind::MalformedRetryExhausted);
  }
  auto after = route_body(state, *again, "route (after respawn)");
  // Only the kind is replaced. The written flags from route_body stay, so debug() can give
  // "Respawned(Routed { project_written: true, live_written: true })".
  after.kind = Kind::Respawned;
  return after;
}

void ensure_tracked_root() { common::kezery::psyche_dir(); }

RouteLiveCtxOutcome route_after_psyche_run(const WrapperState& state, std::string_view run,
                                           const std::optional<std::string>& last_prompt) {
  state.log("[ROUTE] routing what the Psyche wrote after its " + std::string(run) + " run");
  ensure_tracked_root();
  // The resumer holds a reference to `state` and lives on this stack frame, which covers the whole
  // routing, the corrective turn included.
  StateResumer resumer(state);
  return route_live_context_md(state, last_prompt, resumer);
}

TurnResult StateResumer::resume(const std::string& msg) {
  return resume_session_with_exit(state_, msg);
}

}  // namespace live::wrapper
