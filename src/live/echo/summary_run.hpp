#pragma once
// The summary run of an echo commune: a separate, short `claude -p` session
// that condenses Self's transcript excerpt into briefs for the Psyche. This
// unit prepares its child process, writes its prompt and reads its answer;
// the command starts it.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.hpp"
#include "live/echo/excerpt.hpp"
#include "platform/spawn.hpp"

namespace live::echo_commune {

namespace fs = std::filesystem;

// The tools the summary run may use: reading only. The excerpt carries text
// that others wrote, so nothing that writes a file or runs a command is
// offered (git's log and diff, for one, write wherever --output= says).
inline constexpr std::string_view kSummaryTools = "Read,Grep,Glob";
inline constexpr std::string_view kSummaryAllowedTools = "Read Grep Glob";

// A run that has not ended by then is ended with everything it started.
inline constexpr std::chrono::seconds kSummaryTimeLimit{300};

// The prepared, unstarted child: `claude` from the search path in `cwd`,
// print mode with model "haiku" at effort "low", JSON output, no session
// kept, no slash commands, the read-only tools, and the two folders added;
// the caller's environment without KEZ_SESSION_ID and with
// KEZ_ECHO_COMMUNE=1 (the recursion guard of the tool's own hooks inside
// that session). No prompt argument: the prompt goes to standard input, and
// standard output and error are both captured. Touches nothing.
platform::SpawnRequest build_echo_commune_cmd(const fs::path& cwd, std::string_view first_dir,
                                              std::string_view second_dir);

// What the prompt is made of.
struct SummaryPrompt {
  std::string self_id;
  std::string context_blocks;  // build_current_context_blocks
  std::string excerpt;         // the excerpt file's text
  ExcerptSource source;        // Extracted, with its counts
  std::string excerpt_path;
  std::string transcript_path;
};

// The summary run's instructions, Self's stored context and the excerpt.
std::string compose_summary_prompt(const SummaryPrompt& prompt);

// The briefs of a result text: the trimmed bodies of its
// "<brief>...</brief>" pairs in order, empty ones left out; a text without
// a complete pair is one brief, trimmed (none when it is blank).
std::vector<std::string> cut_briefs(std::string_view result);

// The briefs of what the summary run printed on standard output (one JSON
// object whose `result` is the answer). Errors, one line each: output that is
// no JSON object, a run that reports an error, a result that is no text, a
// result without a brief.
common::Result<std::vector<std::string>, std::string> briefs_from_output(std::string_view out);

// Starts the prepared summary run, feeds it its standard input while both
// outputs drain, waits for it within its time limit and takes the briefs of
// its output. Errors, one line each: a run that could not start, timed out
// (ended with what it started), failed (its status and the last line of its
// standard error), or whose output held no brief.
common::Result<std::vector<std::string>, std::string> run_summary(
    const platform::SpawnRequest& request);

}  // namespace live::echo_commune
