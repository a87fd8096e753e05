#pragma once
// The session log of a live agent: `sessions.log` at the root of its
// worktree, one compact JSON row {"ts","session_uuid","trigger"} per line and
// at most one row per session and trigger. Appends rewrite the file whole
// and commit nothing; a seal commits it and empties it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.hpp"
#include "common/tracked/tracked.hpp"

namespace common::session_log {

struct SessionEntry {
  std::string ts;
  std::string session_uuid;
  std::string trigger;

  bool operator==(const SessionEntry&) const = default;
};

// One row with its line feed. Nothing is validated; values are JSON strings
// with the standard escapes, so a row never spans two lines.
std::string compose_session_line(std::string_view ts, std::string_view session_uuid,
                                 std::string_view trigger);

// The rows of a log text in file order; a line that is not one row (not JSON,
// a key missing or not a text, anything after the object) is dropped.
std::vector<SessionEntry> parse_session_lines(std::string_view text);

// "boot", "pulse", "commune" or "signoff", exactly; otherwise InvalidTrigger.
common::Status<tracked::TrackedError> validate_trigger(std::string_view trigger);

// Gives the row of (`session_uuid`, `trigger`) the current time, in its place,
// or appends it. A log that is not valid UTF-8 keeps every row that still
// reads; one that cannot be read at all is left alone (Io).
common::Status<tracked::TrackedError> append_session_entry(std::string_view agent_id,
                                                           std::string_view session_uuid,
                                                           std::string_view trigger);
// The same in the agent's worktree `worktree`, already looked up by the
// caller.
common::Status<tracked::TrackedError> append_session_entry_in(const std::filesystem::path& worktree,
                                                              std::string_view agent_id,
                                                              std::string_view session_uuid,
                                                              std::string_view trigger);

// Commits the log with the subject "sessions: <id> seal gen <gen>" and
// empties it; a missing, unreadable or blank log is left as it is.
common::Status<tracked::TrackedError> seal_and_rotate(std::string_view agent_id, std::uint32_t gen);

}  // namespace common::session_log
