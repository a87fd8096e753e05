#pragma once
// The two-slice context router: a Self agent's two-slice text (its live
// context and its context for one project) written into the tracked store,
// the live slice to `agents/<self_id>/live_context.md`, the project slice to
// `projects/<project>/<self_id>.md`, each committed in its own worktree, and
// what became of each slice told back.
//
// Every entry point refuses a Self id that fails validate_id before it joins
// the id into any path. Files are replaced whole through a temporary sibling,
// so a reader never meets half a slice.

#include <string>
#include <string_view>
#include <utility>

#include "common/base/result.hpp"
#include "live/context/route_guard.hpp"

namespace live::context_route {

struct RouteOutcome {
  RouteOutcome(SliceWriteState live_state, SliceWriteState project_state,
               std::string not_committed_text = {})
      : live(std::move(live_state)),
        project(std::move(project_state)),
        not_committed(std::move(not_committed_text)) {}

  SliceWriteState live;
  SliceWriteState project;
  // What became of the commits of written slices that failed, one line each
  // ("project slice ... not committed: ..."); empty when every written slice
  // was committed. A written slice that no commit reaches is still Written,
  // and this says so. Not part of the outcome's equality.
  std::string not_committed;

  bool any_io_error() const { return live.is_io_error() || project.is_io_error(); }
  // "RouteOutcome { live: Written, project: SkippedNoSlice }"
  std::string debug() const;
  bool operator==(const RouteOutcome& other) const {
    return live == other.live && project == other.project;
  }
};

// The short subject of a routed body: its first line that is not blank (line
// feeds split, one carriage return before each dropped), trimmed and cut to
// 80 characters; `fallback` when every line is blank.
std::string route_short_subject(std::string_view body, std::string_view fallback);

// The guarded router used by the Psyche wrapper ("llm-post-write", source
// "llm"), inbound communes ("commune-inbound", "direct") and signoff
// ("signoff", "direct"). The project is the one of the folder Self's perch
// record names. Each slice goes through write_slice_with_precedence; a
// written slice is committed with the subject
// compose_commit_subject(kind, self_id, "live_context"|"project_context",
// short), and a failed commit changes nothing in the outcome. A refused id
// gives IoError("INVALID_ID:<id>") for both slices.
RouteOutcome route_two_slice_with_precedence(std::string_view self_id, std::string_view body,
                                             std::string_view kind, std::string_view short_text,
                                             std::string_view source);

// The same without guard and marker: each file holds exactly its slice.
RouteOutcome route_two_slice_outcome(std::string_view self_id, std::string_view body,
                                     std::string_view kind, std::string_view short_text);

// Plain routing with the project of the current folder; each failure is one
// line on standard error and the call still succeeds. Errors: "route_two_slice:
// empty self_id", "INVALID_ID:<id>".
common::Status<std::string> route_two_slice(std::string_view self_id, std::string_view body,
                                            std::string_view kind, std::string_view short_text);

}  // namespace live::context_route
