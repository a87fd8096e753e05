/*
 * Maintains a JSON array of named history entries, changing it in place and leaving a value that
 * is not an array alone. Appending matches objects only, so bare strings must be normalized first
 * or their names gain a second entry.
 */
#include "common/records/history.hpp"

#include <set>

namespace common::history {

namespace {

// The pointer refers into the entry, so it lasts only while that entry is unchanged.
const std::string* entry_name(const json::Json& entry) {
  if (!entry.is_object()) return nullptr;
  auto it = entry.find("name");
  if (it == entry.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

json::Json new_entry(std::string_view name, const std::optional<std::string>& branch,
                     std::string_view first_seen, std::string_view last_seen) {
  json::Json entry = json::Json::object();
  entry["name"] = std::string(name);
  if (branch) entry["branch"] = *branch;
  entry["first_seen"] = std::string(first_seen);
  entry["last_seen"] = std::string(last_seen);
  return entry;
}

}  // namespace

bool append_history_entry(json::Json& entries, std::string_view name,
                          const std::optional<std::string>& branch, std::string_view now) {
  if (!entries.is_array()) return false;
  for (auto& entry : entries) {
    const std::string* found = entry_name(entry);
    if (found == nullptr || *found != name) continue;
    // Assigning through the key keeps an existing key where it stands.
    entry["last_seen"] = std::string(now);
    // Without a branch, the stored one stays.
    if (branch) entry["branch"] = *branch;
    return true;
  }
  entries.push_back(new_entry(name, branch, now, now));
  return true;
}

void normalize_legacy_strings_to_objects(json::Json& entries, std::string_view fallback_time) {
  if (!entries.is_array()) return;
  std::set<std::string, std::less<>> names;
  bool any_bare = false;
  // Object names are gathered before rebuilding so that an object wins even over an earlier
  // string: "a", {name: a}, "b", "b" becomes the object and one "b".
  for (const auto& entry : entries) {
    any_bare = any_bare || entry.is_string();
    if (const std::string* name = entry_name(entry)) names.insert(*name);
  }
  if (!any_bare) return;
  json::Json kept = json::Json::array();
  for (auto& entry : entries) {
    if (!entry.is_string()) {
      kept.push_back(std::move(entry));
      continue;
    }
    const auto& name = entry.get_ref<const std::string&>();
    if (!names.insert(name).second) continue;
    // The empty string fills the optional, so the entry gets an empty branch key rather than none.
    kept.push_back(new_entry(name, std::string(), fallback_time, fallback_time));
  }
  entries = std::move(kept);
}

}  // namespace common::history
