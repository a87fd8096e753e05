/*
 * Edits single keys of a perch record by reading the whole JSON object, changing it in memory and
 * writing it back through perches::write_perch_record. Every edit begins with read_record, and a
 * record it rejects is not written. Write errors are dropped, so callers learn nothing of an edit
 * that failed. Session ids move from `session_id` into a bounded list of earlier ones, and
 * record_names_session looks in both.
 */
#include "common/home/perch_pid.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/base/json.hpp"
#include "common/base/text_file.hpp"
#include "common/home/perches.hpp"
#include "common/records/types.hpp"

namespace common::perch_pid {

namespace {

constexpr const char* kPriorKey = "prior_session_ids";

// The record as untyped JSON, so that keys this version does not know
// survive an edit; nothing for a torn or foreign record, which is left alone
// rather than rewritten.
std::optional<json::Json> read_record(const std::filesystem::path& info_path) {
  auto text = text_file::read_record_file(info_path);
  // The typed parse serves only as a test that this is a perch record; its result is discarded,
  // and the edit works on the untyped parse below.
  if (!text || !types::InfoJson::from_json(*text)) return std::nullopt;
  auto record = json::parse(*text);
  if (!record || !record->is_object()) return std::nullopt;
  return std::move(record).value();
}

void edit_record_key(const std::filesystem::path& info_path, const char* key,
                     const json::Json& value, bool skip_when_same) {
  auto record = read_record(info_path);
  if (!record) return;
  if (skip_when_same && record->contains(key) && (*record)[key] == value) return;
  (*record)[key] = value;
  (void)perches::write_perch_record(info_path, json::dump_compact(*record));
}

// The strings of the record's prior_session_ids, in order.
std::vector<std::string> prior_ids(const json::Json& record) {
  std::vector<std::string> out;
  auto it = record.find(kPriorKey);
  if (it == record.end() || !it->is_array()) return out;
  for (const auto& id : *it) {
    // Entries that are not strings are passed over, so they vanish from the record when
    // set_record_session_id next stores the list.
    if (id.is_string()) out.push_back(id.get<std::string>());
  }
  return out;
}

}  // namespace

// Stores the pid as a JSON string, whereas set_record_pid stores a number, so readers of the key
// must accept both kinds.
void mark_busy(const std::filesystem::path& info_path) {
  edit_record_key(info_path, "pid", std::string(kBusyPid), false);
}

void set_record_pid(const std::filesystem::path& info_path, std::uint32_t pid) {
  edit_record_key(info_path, "pid", pid, false);
}

void mark_listener_live(const std::filesystem::path& info_path) {
  auto record = read_record(info_path);
  if (!record) return;
  const json::Json listener =
      std::string(types::perch_state_json_name(types::PerchState::Listener));
  auto state = record->find("state");
  // A record without a state is left alone as well; only an exact match is promoted.
  if (state == record->end() || *state != listener) return;
  *state = std::string(types::perch_state_json_name(types::PerchState::Live));
  (void)perches::write_perch_record(info_path, json::dump_compact(*record));
}

void set_record_session_id(const std::filesystem::path& info_path, std::string_view session_id) {
  auto record = read_record(info_path);
  if (!record) return;
  const json::Json value = std::string(session_id);
  auto current = record->find("session_id");
  if (current != record->end() && *current == value) return;
  // A missing, empty or non-string id has nothing worth keeping, so the earlier ids then stay as
  // they are.
  if (current != record->end() && current->is_string() && !current->get<std::string>().empty()) {
    auto prior = prior_ids(*record);
    const std::string replaced = current->get<std::string>();
    std::erase(prior, replaced);
    // The new id leaves the list because it is about to be current. With session B current and [A,
    // C] earlier, a return to A gives [C, B] and session_id A, so no id stands in both places.
    std::erase(prior, std::string(session_id));
    prior.push_back(replaced);
    // Nine ids lose the first one; a longer list found in the file is cut to its newest eight at
    // once.
    if (prior.size() > kPriorSessionIds) {
      prior.erase(prior.begin(), prior.end() - static_cast<std::ptrdiff_t>(kPriorSessionIds));
    }
    (*record)[kPriorKey] = prior;
  }
  (*record)["session_id"] = value;
  (void)perches::write_perch_record(info_path, json::dump_compact(*record));
}

bool record_names_session(const std::filesystem::path& info_path, std::string_view session_id) {
  // Without this test an empty id would match a record whose session_id is still empty.
  if (session_id.empty()) return false;
  auto record = read_record(info_path);
  if (!record) return false;
  auto current = record->find("session_id");
  if (current != record->end() && current->is_string() &&
      current->get<std::string>() == session_id) {
    return true;
  }
  const auto prior = prior_ids(*record);
  return std::find(prior.begin(), prior.end(), session_id) != prior.end();
}

}  // namespace common::perch_pid
