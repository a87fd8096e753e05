/*
 * Brings one agent's JSON record up to date in a single load, edit and save. The record is loaded
 * or started afresh, each field is compared with its wanted value, and only a difference is stored
 * and marks the record as changed. The history lists are edited as copies and put back when they
 * differ. The file is written once at the end, and not at all when nothing changed.
 */
#include "common/tracked/kezery_tracked.hpp"

#include <filesystem>
#include <system_error>

#include "common/base/json.hpp"
#include "common/base/text_file.hpp"
#include "common/base/time.hpp"
#include "common/home/atomic_write.hpp"
#include "common/home/kezery.hpp"
#include "common/records/git.hpp"
#include "common/records/history.hpp"
#include "common/tracked/tracked.hpp"

namespace common::kezery_tracked {

namespace fs = std::filesystem;

namespace {

using json::Json;

// "migrate" is in both trigger sets, so it updates the start time and the project fields in one
// call.
bool is_project_trigger(std::string_view trigger) {
  return trigger == "commune" || trigger == "signoff" || trigger == "migrate";
}

bool is_start_trigger(std::string_view trigger) { return trigger == "boot" || trigger == "migrate"; }

Json new_record(std::string_view agent_id) {
  Json record = Json::object();
  record["agent_id"] = std::string(agent_id);
  record["last_started"] = "";
  record["last_machine_name"] = "";
  record["machine_history"] = Json::array();
  record["project_history"] = Json::array();
  record["last_project_name"] = nullptr;
  return record;
}

// The record to edit, or nothing when the file must be left alone.
std::optional<Json> load_record(const fs::path& path, std::string_view agent_id) {
  auto text = text_file::read_record_file(path);
  if (!text) {
    // Only a missing file, or a bad one that was kept aside, leads to a fresh record; another read
    // error might hide a good record that a write would destroy.
    if (text.error() == std::errc::no_such_file_or_directory) return new_record(agent_id);
    if (text.error() != std::errc::illegal_byte_sequence) return std::nullopt;
    if (!atomic_write::keep_aside(path)) return std::nullopt;
    return new_record(agent_id);
  }
  auto parsed = json::parse(*text);
  if (!parsed) {
    // When the bad file cannot be kept aside, giving up here keeps the later write from replacing
    // the only copy.
    if (!atomic_write::keep_aside(path)) return std::nullopt;
    return new_record(agent_id);
  }
  if (!parsed->is_object()) return std::nullopt;
  return std::move(parsed).value();
}

// False for a missing key or a value that is not a string too, so the caller then overwrites a
// wrongly typed field.
bool holds_text(const Json& record, const char* key, std::string_view value) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// A missing or wrongly typed list is taken as empty, so the history starts again from there.
Json list_copy(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_array() ? *it : Json::array();
}

}  // namespace

bool bump_tracked_agent_info(std::string_view agent_id, std::string_view trigger,
                             const std::vector<std::string>& names,
                             const std::optional<std::string>& branch) {
  if (!common::tracked::validate_id_chars(agent_id)) return false;
  const std::string machine = common::git::hostname();
  // Taken once, so that the start time and the history entries of one call carry the same moment.
  const std::string now = common::time::now_iso_utc();
  const fs::path path = kezery::tracked_agent_info_path(agent_id);
  (void)common::tracked::ensure_agent_worktree(agent_id);

  auto loaded = load_record(path, agent_id);
  if (!loaded) return false;
  Json& record = *loaded;
  bool changed = false;
  auto set = [&](const char* key, Json value) {
    record[key] = std::move(value);
    changed = true;
  };

  if (!holds_text(record, "agent_id", agent_id)) set("agent_id", std::string(agent_id));
  if (is_start_trigger(trigger) && !holds_text(record, "last_started", now)) set("last_started", now);
  if (!holds_text(record, "last_machine_name", machine)) set("last_machine_name", machine);

  Json machines = list_copy(record, "machine_history");
  // The history is edited in place, so a copy from before is what tells whether anything changed.
  const Json machines_before = machines;
  history::append_history_entry(machines, machine, std::nullopt, now);
  if (machines != machines_before) set("machine_history", std::move(machines));

  if (is_project_trigger(trigger) && !names.empty()) {
    if (!holds_text(record, "last_project_name", names.front())) set("last_project_name", names.front());
    Json projects = list_copy(record, "project_history");
    const Json projects_before = projects;
    // Runs before the comparison, so converting old entries is by itself enough to cause a write.
    history::normalize_legacy_strings_to_objects(projects, now);
    for (const auto& name : names) history::append_history_entry(projects, name, branch, now);
    if (projects != projects_before) set("project_history", std::move(projects));
  }

  // False covers several outcomes: nothing to change, a refused id, a record left alone or a
  // failed write.
  if (!changed) return false;
  return static_cast<bool>(atomic_write::atomic_write_string(path, json::dump_compact(record)));
}

}  // namespace common::kezery_tracked
