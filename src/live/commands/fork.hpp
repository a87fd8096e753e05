#pragma once
// `live fork SRC NEW_ID`: a new agent id gets an existing agent's stored
// context (its live context and memory format in the tracked store) and is
// then started, its Self in the calling session. Nothing else of the source
// agent is copied or changed.

#include <string>
#include <string_view>

#include "cli.hpp"
#include "common/base/result.hpp"
#include "live/commands/start_agent.hpp"

namespace live::fork {

// The file side of a fork, in this order, the first failing check ending it:
// both ids checked ("INVALID_SRC:<src> (<src>)", "INVALID_NEW_ID:<new>
// (<reason>)", the new one by the rule of ids that can be started) before any
// path is built from them; the ids differ ("INVALID_FORK:<src> src
// and new_id must differ"); the new id has no flat perch record
// ("COLLISION:<new> already has a perch (use a different new_id)"), so that
// nothing is copied over a taken id; both agents' worktrees are ensured (their
// failures ignored); the source's `live_context.md` exists ("NO_CONTEXT:<src>
// (no agents/<src>/live_context.md — nothing to fork)"); it is copied over the
// new agent's ("COPY_FAILED:<from> -> <to> (<error>)"). Then, each failure only
// warned of on standard error: `memformat.xml` is copied when the source has
// one, the new agent's tracked record is bumped with the current folder's
// project names and branch, and the copied files (and the record, when it
// was written) are committed in the new agent's worktree.
common::Status<std::string> fork_files_only(std::string_view src, std::string_view new_id);

// The command: fork_files_only; the status line "FORKED:<src> -> <new>";
// the new id's Self perch put in service in the calling session, as the
// session's own listener (`poll --setup --live`) records it (its Claude Code
// process, the session id KEZ_SESSION_ID gives when it has a session id's
// shape, else a new one, the current folder, no listener yet), so that the
// new wrapper finds its Self from its first pass and a listener the session
// starts takes the perch over; then `start` for the new id with the period,
// whose status it ends with. A refused fork prints its error on standard
// error, starts nothing and ends with 1, as does a Self perch that cannot be
// put in service ("NO_PERCH:<new> could not be put in service: <why>"); a
// start that fails takes the new Self perch out of service again.
int run_fork(const cli::live_cmd::Fork& command, const start_agent::StartAgent& start);

}  // namespace live::fork
