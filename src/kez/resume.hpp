#pragma once
// What a starting Claude Code session is told of the perches that already
// belong to its Claude Code process: a `kez-active-perch` block per perch,
// and for a live Self its stored context (`psyche-context`) and, when its
// listener is not running, a `kez_orphan_warning`. Also the context that
// re-introduces a cleared or compacted session to its perch, and the
// `session-resume` command.

#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"

namespace kez::resume {

// The blocks, each whole and ending in a line feed.
std::string listener_block(std::string_view id);
std::string live_block(std::string_view id);
std::string orphan_block(std::string_view id);

// The blocks for the perches of this Claude Code process, in listing order;
// bumps the current folder's agent-id list for each live perch shown.
std::vector<std::string> active_perch_blocks();
// Prints each of them in one write.
void inject_active_perch_context();

// The hook input decides nothing about which perches are shown: empty input
// (or only white space) and one JSON object print the blocks; any other
// text prints nothing, as for every hook.
bool input_shows_blocks(std::string_view input);
void run_with_input(std::string_view input);
int run(const cli::cmd::SessionResume& command);

// The context that re-introduces a cleared or compacted session to its
// perch `id` (a live Self when `is_live`): one `<morvane-reorientation>` block.
std::string reorientation_context(std::string_view id, bool is_live);

}  // namespace kez::resume
