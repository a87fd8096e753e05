#pragma once
// What the no-argument live picker asks the user, and what it learns about a
// name the user types instead: JSON specs shaped for Claude Code's question
// tool, built from the current folder's agent-id list, the online state of
// the listed agents' perches and the folders those perches recorded.
//
// Reads files only (the kezery folder itself is made when missing), prints
// nothing and never fails.

#include <optional>
#include <string>
#include <string_view>

#include "cli.hpp"
#include "common/base/json.hpp"

namespace live::picker {

// With a name: the "resolve" spec of that name (keys `kind`, `name`, `error`
// only for a name that is no agent id that can be started,
// `in_this_repo_history`, `live`, `other_repos`). Without: the picker spec,
// of kind "auto" (exactly one listed agent offline), "pick" (two or more
// offline), "all-live" (all listed agents online) or "prompt-new" (nothing
// listed); listed ids that cannot be started are left out.
common::json::Json build_spec(const std::optional<std::string>& resolve);

// A folder name made into the prefix of suggested ids: only its ASCII
// letters, digits, "-" and "_", at most the first 45 of them; nothing when
// none is left. With the longest starter name a suggested id stays within
// the 57 characters of an id that can be started.
std::optional<std::string> sanitize_repo_prefix(std::string_view basename);

// `live pick-spec [--resolve NAME]`: the picker's question as compact JSON
// and a line feed on standard output; status 0.
int run_pick_spec(const cli::live_cmd::PickSpec& command);

}  // namespace live::picker
