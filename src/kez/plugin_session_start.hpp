#pragma once
// The SessionStart hook of the plug-in, in this order: the environment file
// gets `$KEZ`, `$LIVE` and `KEZ_SESSION_ID`; the owning perch's prior session
// id is noted and the new one recorded; the version trampoline and the
// settings sync; after a clear or compact the re-orientation, which ends the
// hook; otherwise the live-agent picker for a fresh session and the
// active-perch context. Whatever context there is leaves in one
// `hookSpecificOutput` line.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "kez/auto_pick.hpp"

namespace kez::plugin_session_start {

// Appends the KEZ and LIVE lines; true when written.
bool write_env_vars();
// Appends the KEZ_SESSION_ID line when the input's session id has Claude
// Code's uuid shape: the file is sourced by a shell, and an id of that shape
// holds nothing a shell would read as code.
void write_session_id(std::string_view input);
// The owning perch's recorded session id before this event (by the owning
// process only: the by-session look-up would record the new one first).
std::optional<std::string> snapshot_prior_session_id(std::string_view input);
// Records the input's session id in the owning perch's record.
void refresh_info_json_session_id(std::string_view input);

// The one context of a start: the picker block, then the active-perch
// blocks, each on lines of its own. Claude Code reads a SessionStart hook's
// whole output as one answer, so everything goes into one line.
std::string session_context(const std::optional<std::string>& pick,
                            const std::vector<std::string>& blocks);

// Every step after the KEZ and LIVE lines, for this input (`accepted` false
// when standard input was turned down: too large or not UTF-8, and `input`
// then empty), with the picker spec from `spec`.
void run_with(std::string_view input, bool accepted, const auto_pick::SpecSource& spec);
int run(const cli::cmd::PluginSessionStart& command);

}  // namespace kez::plugin_session_start
