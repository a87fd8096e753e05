#pragma once
// The perch that belongs to the calling Claude Code session: the one whose
// record names the session's process as its owner.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/home/perches.hpp"
#include "platform/process.hpp"

namespace common::perch_lookup {

// The perches in service that belong to sessions: listed, holding `ready`,
// and no psyche, spine, touch or worker perch (a worker carries its parent
// session's id and owner, but is never the session's own perch); in listing
// order.
std::vector<perches::PerchEntry> list_self_perches();

// The kez_id of the first such perch whose parent_pid is `owner`. The answer
// is remembered in `.session-cache`, and a remembered answer that still holds
// (the perch is kept and `owner` still owns it) is given without the search.
// So is the answer "none", while the perch-change signal (see
// kezery::note_perch_change) still reads as it did before that search.
std::optional<std::string> find_perch_by_owner_pid(std::optional<platform::Pid> owner);
// The same for the Claude Code process that owns the calling process.
std::optional<std::string> find_perch_by_parent_pid();
// That process (platform::get_parent_pid, found once per process).
std::optional<platform::Pid> owning_process();

// The kez_id of the first such perch whose record holds `session_id` (the
// empty text matches none), remembered in `.session-cache` beside the owner
// answers and checked against the record before it is given again.
std::optional<std::string> find_perch_by_session_only(std::string_view session_id);
// The same; when no perch holds the session id, the perch of the owning
// Claude Code process (find_perch_by_parent_pid) gets it recorded first and
// is the answer.
std::optional<std::string> find_perch_by_session(std::string_view session_id);

// Sets the session_id of the flat perch `id`'s record, every other key kept,
// through the atomic record writer; a record that already holds it, a
// missing or torn record, or an id that is no plain agent id is left alone.
void patch_session_id(std::string_view id, std::string_view session_id);

}  // namespace common::perch_lookup
