#pragma once
// The project history of a perch: which projects its agent worked in, kept as
// "project_history" in the perch record, and whether a perch has worked in the
// current folder's project.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/records/types.hpp"

namespace common::project_history {

// Records each name, in order, in "project_history" of the flat perch record
// of `perch_id`, with `branch` and the current UTC time: bare strings are
// first turned into entries, a known name is bumped, a new one appended. The
// record is edited untyped (every other key keeps its place; a new
// "project_history" becomes the last key) and written back compact and whole.
// True when the record was rewritten; false, leaving the file as it was, for
// an empty list, a missing, unreadable or non-object record, a failed write,
// and when nothing changed (a repeat within the same second).
bool append_project_history(std::string_view perch_id, const std::vector<std::string>& names,
                            const std::optional<std::string>& branch);

// True when the flat perch record's "project_history" holds `name`, as a bare
// string or as an entry's "name"; false for a missing or malformed record.
bool perch_has_repo_history(std::string_view perch_id, std::string_view name);

// True when perch_has_repo_history holds for one of the names.
bool perch_has_any_repo_history(std::string_view perch_id, const std::vector<std::string>& names);

// The same test on a record already read, for perches of any place (flat or
// nested): true when one of its history entries carries one of the names.
bool info_has_any_repo_history(const types::InfoJson& info, const std::vector<std::string>& names);

// True when the record's history names the current folder's project under any
// of the names derive_current_repo_names gives. Runs git once per call: a
// listing over many perches takes the names once and asks
// info_has_any_repo_history instead.
bool perch_matches_cwd_repo(const types::InfoJson& info);

}  // namespace common::project_history
