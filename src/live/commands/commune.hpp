#pragma once
// `live commune`: a communal update from a Self agent to its Psyche. The body
// goes to the Psyche's perch `<self id>-psyche` in a `commune` event that
// carries the local time and the git stamp of the current folder: to live
// delivery when the Psyche is in service, into its spool when its perch
// exists but is not, and nowhere (an error) when it has no perch. A commune
// that went out moves Self's commune cursor and bumps the project's agent-id
// list; it touches nothing else.

#include <optional>
#include <string>
#include <string_view>

#include "cli.hpp"
#include "common/base/id_validate.hpp"
#include "common/base/result.hpp"

namespace live::commune {

struct CommuneOutcome {
  std::string psyche_id;
  // The Psyche was in service, so the event went to live delivery (which
  // itself spools it when no listener takes it).
  bool delivered = false;
  // The event waits in the Psyche's spool (either way).
  bool spooled = false;
};

// Whether the Psyche's flat perch is in service for a commune: its `ready`
// marker is there and its record names no process, or a live one, or (when
// that one has ended) a live owning process.
bool psyche_is_live(std::string_view psyche_id);

// The whole commune. Errors: "INVALID_ID:<id>"; "empty commune body" (blank
// after trimming, nothing done); "the commune body is not UTF-8 text";
// "NO_PERCH:<psyche id> has no perch (start a live session first)"; and,
// where the event could be neither delivered nor spooled, "the commune
// for <psyche id> could not be delivered or spooled" (cursor and list then
// stay as they were).
common::Result<CommuneOutcome, std::string> commune_result(std::string_view self_id,
                                                           std::string_view body);
// The same for an id checked where it came in: nothing checks it again.
common::Result<CommuneOutcome, std::string> commune_result(
    const common::id_validate::AgentId& self_id, std::string_view body);

// `live commune [SELF_ID]`, the body on standard input. Without SELF_ID the
// perch of the calling session is Self. Status 0 with the status line
// "COMMUNED:<psyche id> (delivered)" or "(spooled)"; 1 with the error on
// standard error ("NO_PERCH: no active perch belongs to this session" when
// there is no Self).
int run_commune(const cli::live_cmd::Commune& command);

}  // namespace live::commune
