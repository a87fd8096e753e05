#pragma once
// Self's final commune at signoff saved straight into the tracked store: the
// message goes to the two-slice router as a direct write of the kind
// "signoff", so that what Self said last reaches its live context and project
// slice whatever the Psyche does with the envelope, and wins over the
// Psyche's own writes for the route-guard window. What became of each slice
// is reported on standard error.

#include <string>
#include <string_view>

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

}  // namespace live::signoff
