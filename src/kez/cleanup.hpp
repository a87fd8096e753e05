#pragma once
// `kez cleanup-session [SESSION_ID]`: stops or removes every perch whose
// record names one Claude Code session, so that a session's end leaves no
// perch of its own in service and no listener of its own running.
//
// A Psyche's perch is never touched: once its Self's perch is out of service
// the Psyche's wrapper finds Self gone and ends the Psyche itself, after a
// last echo commune. A worker perch is removed whole; every other perch is
// soft-stopped (its record and folder stay). A record's process is ended
// only when it is that perch's own listener, never another process that a
// stale record's id may name by now.
//
// Claude Code runs its SessionEnd hook also when a `/clear` turns one
// session into the next in the same client process (a compaction keeps the
// session and runs none; one reported as an end goes on likewise). The
// hook's input says so, and then the session's own perch is left in service:
// the SessionStart that follows finds it by its owner process and records
// the new session id in it. Only a session that really ends takes its
// perches out of service.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"

namespace kez::cleanup {

// The session id to act on: the argument as given (an empty text included),
// else KEZ_SESSION_ID as set (an empty value included), else a token that no
// record holds.
std::string settle_session_id(const std::optional<std::string>& argument);

// The folders looked at, in the file system's listing order: each folder
// directly in `kezery`, each followed by the folders in its `nested` folder.
// Entries that are not folders are left out; only these two levels are read.
std::vector<std::filesystem::path> candidate_folders(const std::filesystem::path& kezery);

// Whether a record's text names `session_id` as its session: the compact
// `"session_id":"<id>"` stands in it. The empty id names no session, so it
// matches nothing: records without a session are other sessions' leftovers.
bool names_session(std::string_view record_text, std::string_view session_id);

// Whether a session that ended goes on in the same client process.
enum class SessionEnd { Ends, GoesOn };

// GoesOn for a SessionEnd hook input whose reason is "clear" or "compact";
// Ends for every other reason, for none, and for a text that is no hook
// input (a run from a shell has none; malformed input changes nothing).
SessionEnd session_end_of(std::string_view hook_input);

// The whole clean-up for one session id. Clears the by-session look-up's
// cache first, on every run. Prints "✖ CLEANED:<name> (session cleanup)" (in
// the cyan status-line form) on standard error for every perch it stopped or
// removed, and a warning for a record that names the session but does not
// read as a perch record: that one is left in place, as it may be a record
// caught while being rewritten. Reports no error.
//
// When the session goes on, a listener, capsule or live perch that the
// calling Claude Code process owns is left as it is; worker perches and
// perches of other owners are handled as at a real end, since nothing
// re-attaches them.
void cleanup_session(std::string_view session_id, SessionEnd end = SessionEnd::Ends);

// The command: cleanup_session with the settled id, told by the hook input
// on standard input (read only when it is no terminal) whether the session
// goes on; status 0.
int run_cleanup_session(const cli::cmd::CleanupSession& command);

}  // namespace kez::cleanup
