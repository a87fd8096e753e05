#pragma once
// The pid of a perch record: the listener's process while one listens, and
// "BUSY" while the perch stays in service with nobody listening. Also the
// record's Claude Code session id, which follows the session's current
// transcript, and the few session ids it followed before: a cleared or
// compacted session is still the perch's own when its Psyche is asked to
// summarise it afterwards. And the one change of role a perch takes in
// place: a listener's becomes a live Self's when its agent is started.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace common::perch_pid {

// The pid of a perch record while no process listens for the perch, though
// it stays in service: senders spool for it until a listener takes over.
inline constexpr std::string_view kBusyPid = "BUSY";

// Sets the pid of the perch record at `info_path` to "BUSY", or to `pid`,
// keeping every other key as it stands; a missing or unreadable record is
// left alone.
void mark_busy(const std::filesystem::path& info_path);
void set_record_pid(const std::filesystem::path& info_path, std::uint32_t pid);

// Sets the state of the record at `info_path` to "live" when it is
// "listener", keeping every other key as it stands; a record in any other
// state, missing or unreadable, is left alone.
void mark_listener_live(const std::filesystem::path& info_path);

// How many earlier session ids a record keeps, newest last.
inline constexpr std::size_t kPriorSessionIds = 8;

// Sets the session_id of the perch record at `info_path` the same way; a
// record that already holds `session_id` is not written again. The id it
// replaces, when not empty, joins the record's "prior_session_ids" (once,
// the oldest dropped beyond kPriorSessionIds).
void set_record_session_id(const std::filesystem::path& info_path, std::string_view session_id);

// True when the record at `info_path` names `session_id` (not empty) as its
// session_id or among its prior_session_ids.
bool record_names_session(const std::filesystem::path& info_path, std::string_view session_id);

}  // namespace common::perch_pid
