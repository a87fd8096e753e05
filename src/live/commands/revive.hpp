#pragma once
// `live revive ID [--period N]`: starts again, as `live start` does, an agent
// whose live context the tracked store holds, and records the revival in the
// current folder's agent-id list.

#include "cli.hpp"
#include "live/commands/start_agent.hpp"

namespace live::revive {

// "INVALID_ID:<id>" and status 1 for an id that is no agent id;
// "NO_CONTEXT:<id> (no agents/<id>/live_context.md — nothing to revive); to
// start it afresh: kez live start <id>" and status 1 when the store holds no
// live context for it, nothing started.
// Otherwise `start`; when it succeeds, the `Revive` bump of the agent-id list
// and the status line "REVIVED:<id>". The start's status.
int run_revive(const cli::live_cmd::Revive& command, const start_agent::StartAgent& start);

}  // namespace live::revive
