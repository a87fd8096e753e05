/*
 * Keeps and queries the list of projects inside a perch record. Writing goes through untyped JSON:
 * the record is read, its history array is edited as a copy, and the whole record is written back
 * only when that copy differs. Queries by perch id read the file for each name asked, while
 * queries on an already parsed record touch no perch file.
 */
#include "common/home/project_history.hpp"

#include <algorithm>

#include "common/base/json.hpp"
#include "common/base/text_file.hpp"
#include "common/base/time.hpp"
#include "common/home/kezery.hpp"
#include "common/home/perches.hpp"
#include "common/home/project_names.hpp"
#include "common/records/history.hpp"

namespace common::project_history {

namespace {

constexpr const char* kHistoryKey = "project_history";

// An unreadable file, bad JSON and a top level that is not an object all give nothing, so callers
// may use `find` on the result without another check.
std::optional<json::Json> read_record(std::string_view perch_id) {
  auto text = text_file::read_record_file(kezery::info_file(perch_id));
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed).value();
}

// Bare strings count too, because they become objects only when an append rewrites the record.
// Entries of another type, or without a text name, are passed over.
bool history_names(const json::Json& record, std::string_view name) {
  auto it = record.find(kHistoryKey);
  if (it == record.end() || !it->is_array()) return false;
  return std::any_of(it->begin(), it->end(), [&](const json::Json& entry) {
    if (entry.is_string()) return entry.get_ref<const std::string&>() == name;
    if (!entry.is_object()) return false;
    auto n = entry.find("name");
    return n != entry.end() && n->is_string() && n->get_ref<const std::string&>() == name;
  });
}

}  // namespace

bool append_project_history(std::string_view perch_id, const std::vector<std::string>& names,
                            const std::optional<std::string>& branch) {
  if (names.empty()) return false;
  auto record = read_record(perch_id);
  if (!record) return false;
  const std::string now = time::now_iso_utc();
  auto it = record->find(kHistoryKey);
  // A missing or non-array history starts as an empty array. An existing one is copied, so the
  // record stays untouched until the comparison below.
  json::Json history = it != record->end() && it->is_array() ? *it : json::Json::array();
  const json::Json before = history;
  history::normalize_legacy_strings_to_objects(history, now);
  for (const auto& name : names) history::append_history_entry(history, name, branch, now);
  // Skipping an unchanged record also avoids moving the perch-change signal, which each successful
  // record write does.
  if (history == before) return false;
  (*record)[kHistoryKey] = std::move(history);
  return perches::write_perch_record(kezery::info_file(perch_id), json::dump_compact(*record)).ok();
}

bool perch_has_repo_history(std::string_view perch_id, std::string_view name) {
  auto record = read_record(perch_id);
  return record && history_names(*record, name);
}

// Reads and parses the record again for each name until one matches; an empty list reads nothing
// and gives false.
bool perch_has_any_repo_history(std::string_view perch_id, const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& name) { return perch_has_repo_history(perch_id, name); });
}

bool info_has_any_repo_history(const types::InfoJson& info, const std::vector<std::string>& names) {
  return std::any_of(info.project_history.begin(), info.project_history.end(),
                     [&](const types::ProjectHistoryEntry& entry) {
                       return std::find(names.begin(), names.end(), entry.name) != names.end();
                     });
}

// When no name can be derived for the current folder, the list is empty and no perch matches.
bool perch_matches_cwd_repo(const types::InfoJson& info) {
  return info_has_any_repo_history(info, project_names::derive_current_repo_names());
}

}  // namespace common::project_history
