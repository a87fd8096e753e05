#pragma once
// `live stop ID` and `live stop --all`: a live agent taken out of service.
// Its perches (Self's and its Psyche's, flat or nested) are soft-stopped,
// which by itself makes the Psyche wrapper leave its loop at the next poll;
// the wrapper named by the agent's pid file is ended at once, and so is the
// Psyche's listener that the wrapper started, each only after the process
// has been checked to be what the file names it as. Self's own listener is
// left running, as `stop` leaves it.

#include <string_view>

#include "cli.hpp"

namespace live::stop {

// Stops one agent (its id already checked). Lines on standard error:
// "✖ STOPPED:<perch>" for each perch, "✖ WRAPPER_ENDED:<id> (pid <n>)", a
// warning for a pid file that named no wrapper of the agent (the file is
// removed) and for a wrapper that would not end. Status 1 when a wrapper
// would not end, or when the agent has neither a perch nor a pid file
// ("NO_PERCH:<id> has no perch"); 0 otherwise.
int stop_agent(std::string_view self_id);

// ID: that agent ("INVALID_ID:<id>" and status 1 for an id that is no agent
// id). --all: every agent with a live Self perch or a Psyche perch holding
// `ready`, or whose pid file names its running wrapper. Neither or both: an
// error line and status 2.
int run_live_stop(const cli::live_cmd::Stop& command);

}  // namespace live::stop
