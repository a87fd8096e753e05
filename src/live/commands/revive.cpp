/*
 * Checks the id and its stored live context, hands the start to the given `start`, and records the
 * revival last.
 */
#include "live/commands/revive.hpp"

#include <cstdio>
#include <string>

#include "common/base/id_validate.hpp"
#include "common/base/output.hpp"
#include "common/home/kezery.hpp"
#include "common/tracked/tracked.hpp"
#include "live/agents/agent_ids.hpp"

namespace live::revive {

int run_revive(const cli::live_cmd::Revive& command, const start_agent::StartAgent& start) {
  const std::string& id = command.id;
  // Comes first because the id becomes part of a path on the next line.
  if (!common::id_validate::accept_id(id)) return 1;
  if (!common::tracked::path_exists(common::kezery::agent_worktree_path(id) / "live_context.md")) {
    // An id that begins with "-" must come after "--" to be read as one.
    const std::string fresh_start =
        std::string("kez live start ") + (id.starts_with('-') ? "-- " : "");
    const std::string line =
        "NO_CONTEXT:" + id + " (no agents/" + id +
        "/live_context.md \u2014 nothing to revive); to start it afresh: " + fresh_start + id +
        "\n";
    std::fputs(line.c_str(), stderr);
    return 1;
  }
  const int status = start(id, command.period);
  // A failed start ends here with its own status, before the bump, so the list does not record a
  // revival that did not happen and "REVIVED" is not printed.
  if (status != 0) return status;
  agent_ids::bump(agent_ids::AGENT_IDS_PATH, id, agent_ids::BumpEvent::Revive);
  common::output::kez_status("\u2713", "REVIVED:" + id);
  return 0;
}

}  // namespace live::revive
