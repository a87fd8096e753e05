#pragma once
// The records that several parts of the tool read and write: the perch record
// (info.json of a perch), the tracked agent record with its history entries,
// and the psyche status. Each reads from JSON text and writes the exact text
// that other processes search and compare.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/base/json.hpp"
#include "platform/process.hpp"

namespace common::types {

// A perch's role, in this order.
enum class PerchState { Listener, Capsule, Live, Psyche, Spine, Touch, Working };

// The lower-case form stored in records: "listener" ... "working".
std::string_view perch_state_json_name(PerchState state);
// The form shown in diagnostic output: "Listener" ... "Working".
std::string_view perch_state_display_name(PerchState state);
// The state whose lower-case form is exactly `name`.
std::optional<PerchState> perch_state_from_json_name(std::string_view name);

// The `pid` of a perch record: the listening process's id, or a text such as
// "BUSY" left by a listener that stopped.
struct PidValue {
  std::variant<std::uint32_t, std::string> value;

  static PidValue number(std::uint32_t pid);
  static PidValue text(std::string text);
  // The process id, only for the number form.
  std::optional<std::uint32_t> as_number() const;
  // The text, only for the text form.
  const std::string* as_text() const;

  bool operator==(const PidValue&) const = default;
};

// One machine an agent was seen on.
struct MachineHistoryEntry {
  std::string name;
  std::string first_seen;
  std::string last_seen;

  std::string to_json() const;
  static json::Result<MachineHistoryEntry> from_json(std::string_view text);

  bool operator==(const MachineHistoryEntry&) const = default;
};

// One project (repository) an agent worked in, with its git branch; the branch
// is the empty text when none is known.
struct ProjectHistoryEntry {
  std::string name;
  std::string branch;
  std::string first_seen;
  std::string last_seen;

  std::string to_json() const;
  static json::Result<ProjectHistoryEntry> from_json(std::string_view text);
  static json::Result<ProjectHistoryEntry> from_json_value(const json::Json& value);

  bool operator==(const ProjectHistoryEntry&) const = default;
};

// One element of a stored project history, also in its older form: a bare
// string S gives the entry S on the empty branch, seen first and last at
// `fallback_time`; an object gives the entry it reads as; anything else, or an
// object that does not read, gives nothing.
std::optional<ProjectHistoryEntry> project_history_entry_from_value(const json::Json& value,
                                                                    std::string_view fallback_time);

// The perch record, info.json of a perch folder.
struct InfoJson {
  std::string kez_id;
  std::string started;
  std::string mode;
  PidValue pid;
  std::string session_id;
  PerchState state = PerchState::Listener;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> parent_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> cwd;
  std::vector<ProjectHistoryEntry> project_history;

  // A listening agent's record made at `started`; no parent id, agent id or
  // project history.
  static InfoJson create(std::string kez_id, std::string mode, std::uint32_t pid,
                         std::string session_id, PerchState state,
                         std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd,
                         std::string started);
  // The same, started now (format_timestamp).
  static InfoJson create(std::string kez_id, std::string mode, std::uint32_t pid,
                         std::string session_id, PerchState state,
                         std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd);

  // Compact text, keys in field order; unset optional keys and an empty
  // project history are left out.
  std::string to_json() const;
  static json::Result<InfoJson> from_json(std::string_view text);

  bool operator==(const InfoJson&) const = default;
};

// What the tracked store keeps about one live agent.
struct TrackedAgentInfo {
  std::string agent_id;
  std::string last_started;
  std::string last_machine_name;
  std::optional<std::string> last_project_name;
  std::vector<MachineHistoryEntry> machine_history;
  std::vector<ProjectHistoryEntry> project_history;

  // Compact text; `last_project_name` left out when unset, both lists always
  // written.
  std::string to_json() const;
  static json::Result<TrackedAgentInfo> from_json(std::string_view text);

  bool operator==(const TrackedAgentInfo&) const = default;
};

// A Self agent's Psyche: its generation, session name and last start.
struct PsycheStatus {
  std::uint32_t generation = 0;
  std::string session_name;
  std::string last_started;

  // Two-space indented text, as the status file holds it.
  std::string to_json_pretty() const;
  static json::Result<PsycheStatus> from_json(std::string_view text);

  bool operator==(const PsycheStatus&) const = default;
};

// The perch record of a perch folder, nothing when it is missing, unreadable,
// not UTF-8 or not a record.
std::optional<InfoJson> read_info_at(const std::filesystem::path& perch_dir);

// What an older perch record told of its project beside the fields of
// InfoJson: its own `project` key and its `cwd`, each nothing when absent or
// not a text.
struct LegacyProjectKeys {
  std::optional<std::string> project;
  std::optional<std::string> cwd;
};

// Those keys of the perch record of a perch folder, read as read_info_at
// reads the record; nothing when it is missing, unreadable, not UTF-8 or not
// an object.
std::optional<LegacyProjectKeys> read_legacy_project_at(const std::filesystem::path& perch_dir);

// The record's `pid` when it is a number (a text pid such as "BUSY" gives
// nothing), and its `parent_pid`; nothing whenever the record cannot be read.
std::optional<std::uint32_t> get_pid_from_info(const std::filesystem::path& perch_dir);
std::optional<std::uint32_t> get_parent_pid_from_info(const std::filesystem::path& perch_dir);

}  // namespace common::types
