#pragma once
// The pid of a perch record: the listener's process while one listens, and
// "BUSY" while the perch stays in service with nobody listening. Also the
// record's Claude Code session id, which follows the session's current
// transcript.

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

// Sets the session_id of the perch record at `info_path` the same way; a
// record that already holds `session_id` is not written again.
void set_record_session_id(const std::filesystem::path& info_path, std::string_view session_id);

}  // namespace common::perch_pid
