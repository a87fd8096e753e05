#pragma once
// Moving the older flat layout of the tracked root (`<id>.log`, `<id>.md`,
// `<id>-memformat.xml` beside the seed, maybe a stray `.git`) into the agents'
// worktrees, one commit per agent, and project slices kept in plain folders
// into their projects' worktrees.

#include <cstdint>
#include <string_view>

#include "common/base/result.hpp"
#include "common/tracked/tracked.hpp"

namespace common::tracked_migrate {

// Removes a stray `.git` of the tracked root, moves each agent's flat files
// into its worktree as daemon.log, live_context.md and memformat.xml, writes
// its tracked agent record when it has none, and commits them (kWriteLimit)
// with the subject "migrate: <id> — import legacy flat layout", followed by
// " (orphan recovery)" when `orphan_recovery`. A flat file whose worktree
// file already holds the same bytes is only removed; one whose worktree file
// differs and is newer stays where it is, so newer content is never
// replaced. Gives the number of agents committed; Io only when the root
// cannot be listed. Then moves the slices that an older version kept in a
// plain folder named as the project (`projects/site.io/<id>.md`, a name the
// store now maps, kezery::store_project_name) into that project's worktree,
// one commit per project, by the same rules, and removes the folder once it
// is empty. Messages go to standard error. A run nested in another on the
// same thread does nothing and gives 0.
common::Result<std::uint64_t, tracked::TrackedError> migrate_legacy(bool orphan_recovery);

// Writes the agent's tracked record from its perch record when the agent has
// none: true only when it wrote the file. Never overwrites, never prints.
bool synth_tracked_info(std::string_view agent_id);

}  // namespace common::tracked_migrate
