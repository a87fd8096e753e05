#pragma once
// Keeping the tracked agent record (`agents/<id>/info.json` of the tracked
// store) up to date at the moments of an agent's life.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::kezery_tracked {

// Ensures the agent's worktree (a failure there is ignored) and updates its
// record, edited as a JSON object whose keys keep their places:
// every trigger sets "last_machine_name" and records the machine in
// "machine_history"; "boot" and "migrate" set "last_started" to now;
// "commune", "signoff" and "migrate" with names set "last_project_name" to
// the first name and record every name, with `branch` when one is given, in
// "project_history" (bare names converted first). A missing record starts as
// {"agent_id", "last_started":"", "last_machine_name":"", "machine_history":[],
// "project_history":[], "last_project_name":null}; one that does not parse is
// first kept beside it as `info.json.corrupt.<unix seconds>`; one that is not
// an object, or cannot be read for another reason, is left alone. Writes only
// when a value changed, and gives whether it wrote. Never prints.
bool bump_tracked_agent_info(std::string_view agent_id, std::string_view trigger,
                             const std::vector<std::string>& names,
                             const std::optional<std::string>& branch);

}  // namespace common::kezery_tracked
