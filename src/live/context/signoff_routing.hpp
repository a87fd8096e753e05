#pragma once
// Self's final commune at signoff saved straight into the tracked store: the
// message goes to the two-slice router as a direct write of the kind
// "signoff", so that what Self said last reaches its live context and project
// slice whatever the Psyche does with the event, and wins over the
// Psyche's own writes for the route-guard window. What became of each slice
// is reported on standard error.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/base/id_validate.hpp"
#include "common/base/result.hpp"
#include "live/context/router.hpp"

namespace live::signoff {

using context_route::RouteOutcome;
using context_route::SliceWriteState;

// The commit's short subject: the first line (line feeds split, one carriage
// return before each dropped) that is not blank, trimmed and cut to 80
// characters; "signoff" when every line is blank.
std::string signoff_short_subject(std::string_view message);

// "written", "skipped(no-slice)", "skipped(no-project-name)" or
// "io-error(<text>)".
std::string slice_state_label(const SliceWriteState& state);

// How a routing report names a slice state: by its label or its debug form.
enum class SliceForm { Label, Debug };

// The report of a signoff's routing, each line ended by a line feed:
// "[FILE-DROP] route_two_slice_signoff for <id> (signoff; live=<state>,
// project=<state>)", the states in `form`, followed, when a slice failed, by
// "[FILE-DROP] route failed for <id> (signoff continues): live=<debug>
// project=<debug>".
std::string signoff_route_report(std::string_view self_id, const RouteOutcome& outcome,
                                 SliceForm form);

// Routes the message unchanged (not trimmed) and writes its report, the
// states as labels, to standard error, with a warning line for each slice
// that was written but not committed. Never fails: every problem is a slice
// state.
RouteOutcome route_two_slice_signoff(std::string_view self_id, std::string_view message);
// The same for an id checked where it came in.
RouteOutcome route_two_slice_signoff(const common::id_validate::AgentId& self_id,
                                     std::string_view message);

// Self's final words that the store could not take at a signoff (its live
// context a folder, a link, a file past the bound; its worktree not to be
// had) wait in Self's flat perch folder, in `kept-signoff/`, one file per
// signoff, named so that they sort in the order they were kept. The next
// `live start` (a revive, a fork), and `live amend-signoff`, route them as
// the signoff would have, oldest first.
std::filesystem::path kept_signoff_dir(const common::id_validate::AgentId& self_id);

// Keeps `words` there, whole or not at all; the file, or why it could not be
// written.
common::Result<std::filesystem::path, std::string> keep_signoff_words(
    const common::id_validate::AgentId& self_id, std::string_view words);

// Routes each kept file as route_two_slice_signoff does (its report on
// standard error) and removes each one the store took, with a line saying
// so; one it still cannot take stays, with a warning. How many still wait.
std::size_t route_kept_signoff_words(const common::id_validate::AgentId& self_id);

}  // namespace live::signoff
