#pragma once
// What an echo commune tells of where Self works and what is stored about it:
// the stamp that a brief's event carries, and the current-context blocks
// that show Self's stored live context and its slice for its project.

#include <string>
#include <string_view>

#include "common/base/id_validate.hpp"
#include "common/records/git.hpp"

namespace live::echo_commune {

using common::git::Stamp;

// The stamp of the current folder with Self's project as its project: the
// project of the folder Self's perch record names (`cwd`), else the record's
// older `project` key, else the current folder's own. A project "tracked"
// that only names the tracked store itself is no project (the empty text in
// the last case). Never fails.
Stamp resolve_self_project_stamp(std::string_view self_id);
Stamp resolve_self_project_stamp(const common::id_validate::AgentId& self_id);

// "CURRENT_LIVE_CONTEXT:\n" and Self's stored live context (without its
// precedence marker) or "(none — first commune)"; then, when a project
// resolves (from Self's perch record, else the first name of the current
// folder), "\n\nCURRENT_PROJECT_CONTEXT (name=<project>):\n" and Self's stored
// slice for it or "(none — first commune in project)". Bodies as stored; no
// line feed added. Never fails; an id that fails validate_id reads nothing.
std::string build_current_context_blocks(std::string_view self_id);
std::string build_current_context_blocks(const common::id_validate::AgentId& self_id);

}  // namespace live::echo_commune
