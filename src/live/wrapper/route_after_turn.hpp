#pragma once
// What the Psyche wrote, routed after its turn. The Psyche works in the
// tracked store's root and may rewrite Self's `agents/<self>/live_context.md`
// with its Write tool; the file is meant to carry the two-slice envelope.
// After a turn the wrapper reads the file and hands it to the two-slice
// router as a model write ("llm-post-write", source "llm"), so that the
// project slice reaches the project's file and every written slice is
// committed. When the project slice is missing although the turn's prompt
// carried project context and Self's project can be named, one corrective
// turn asks the Psyche for both slices, and the file is read and routed once
// more.
//
// The routine judges the file as it is at the moment of the call; it keeps no
// record of earlier contents. Every path is logged in the wrapper log.

#include <optional>
#include <string>
#include <string_view>

#include "live/wrapper/state.hpp"

namespace live::wrapper {

// What one Psyche turn gave: its reply text (none when it printed nothing or
// could not run) and the exit code of its run (-1 when it could not run).
struct TurnResult {
  std::optional<std::string> reply;
  int exit_code = -1;
  bool operator==(const TurnResult&) const = default;
};

// Runs one Psyche turn with a message.
class ResumeRespawnDispatcher {
 public:
  virtual ~ResumeRespawnDispatcher() = default;
  virtual TurnResult resume(const std::string& msg) = 0;
};

struct RouteLiveCtxOutcome {
  enum class Kind {
    Routed,                   // the file had a project slice and was routed
    SkippedNoFile,            // there is no live_context.md
    SkippedNoProjectSlice,    // no project slice, and no corrective turn called for
    SkippedReentrancyGuard,   // a routing was already running on this wrapper
    IoError,                  // the worktree or the file could not be read; see `message`
    Respawned,                // the corrective turn ran and the file then was routed
    MalformedRetryExhausted,  // the corrective turn ran, and still no project slice
  };
  Kind kind = Kind::SkippedNoFile;
  // Routed, and the routing after the corrective turn of Respawned: whether
  // the router wrote each slice.
  bool project_written = false;
  bool live_written = false;
  std::string message;  // IoError

  // "Routed { project_written: true, live_written: false }",
  // "Respawned(Routed { ... })", `IoError("...")`, or the kind's name.
  std::string debug() const;
  bool operator==(const RouteLiveCtxOutcome&) const = default;
};

// The text of the one corrective turn; it names the file as the Psyche's
// working folder holds it.
std::string corrective_prompt();

// Routes Self's live_context.md as it stands now. `last_prompt` is the whole
// text the Psyche was given on the turn just ended (none after the final
// turn, which therefore never gets a corrective turn); `dispatcher` makes the
// corrective turn. While it runs, `live_ctx_route_in_flight` is set, so that
// the routing inside the corrective turn returns SkippedReentrancyGuard at
// once; the flag is cleared on every way out.
RouteLiveCtxOutcome route_live_context_md(const WrapperState& state,
                                          const std::optional<std::string>& last_prompt,
                                          ResumeRespawnDispatcher& dispatcher);

// Makes sure the tracked store's root exists; the commit itself is the
// routing's.
void ensure_tracked_root();

// After a run of the Psyche (`run` names it: "launch", "resume", "final"):
// logs "[ROUTE] routing what the Psyche wrote after its <run> run", makes
// sure the tracked store's root exists and routes Self's live_context.md
// with `last_prompt`, this state making any corrective turn.
RouteLiveCtxOutcome route_after_psyche_run(const WrapperState& state, std::string_view run,
                                           const std::optional<std::string>& last_prompt);

// The state's own corrective-turn dispatcher: resume_session_with_exit
// (turn.hpp).
class StateResumer : public ResumeRespawnDispatcher {
 public:
  explicit StateResumer(const WrapperState& state) : state_(state) {}
  TurnResult resume(const std::string& msg) override;

 private:
  const WrapperState& state_;
};

}  // namespace live::wrapper
