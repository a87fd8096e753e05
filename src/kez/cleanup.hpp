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

// The whole clean-up for one session id. Clears the by-session look-up's
// cache first, on every run. Prints "✖ CLEANED:<name> (session cleanup)" (in
// the cyan status-line form) on standard error for every perch it stopped or
// removed, and a warning for a record that names the session but does not
// read as a perch record: that one is left in place, as it may be a record
// caught while being rewritten. Reports no error.
void cleanup_session(std::string_view session_id);

// The command: cleanup_session with the settled id; status 0.
int run_cleanup_session(const cli::cmd::CleanupSession& command);

}  // namespace kez::cleanup
