/*
 * Answers from one of two records: the tracked record if it parses, else the flat perch record,
 * read leniently field by field. The two are never mixed, so a tracked record without a project is
 * not filled in from the perch record.
 */
#include "common/tracked/tracked_summary.hpp"

#include "common/base/json.hpp"
#include "common/base/text_file.hpp"
#include "common/home/kezery.hpp"
#include "common/records/git.hpp"
#include "common/records/types.hpp"

namespace common::tracked_summary {

namespace {

std::optional<TrackedAgentSummary> from_tracked_record(std::string_view agent_id) {
  auto text = text_file::read_record_file(kezery::tracked_agent_info_path(agent_id));
  if (!text) return std::nullopt;
  auto info = types::TrackedAgentInfo::from_json(*text);
  if (!info) return std::nullopt;
  return TrackedAgentSummary{info->last_started, info->last_machine_name, info->last_project_name};
}

// The first history entry's name; later entries are never looked at, so the
// project recorded first is the one reported.
std::optional<std::string> first_project(const json::Json& record) {
  if (!record.is_object()) return std::nullopt;
  auto history = record.find("project_history");
  if (history == record.end() || !history->is_array() || history->empty()) return std::nullopt;
  const json::Json& first = history->front();
  // Points at the entry itself or at its `name` member, so one check serves both shapes: `["x"]`
  // and `[{"name": "x"}]` both give `x`.
  const json::Json* name = &first;
  if (first.is_object()) {
    auto it = first.find("name");
    if (it == first.end()) return std::nullopt;
    name = &*it;
  }
  if (!name->is_string() || name->get_ref<const std::string&>().empty()) return std::nullopt;
  return name->get<std::string>();
}

}  // namespace

std::optional<TrackedAgentSummary> read_tracked_agent_info_or_fallback(std::string_view agent_id) {
  if (auto summary = from_tracked_record(agent_id)) return summary;
  auto text = text_file::read_record_file(kezery::info_file(agent_id));
  if (!text) return std::nullopt;
  auto record = json::parse(*text);
  if (!record) return std::nullopt;
  TrackedAgentSummary summary;
  // Valid JSON of another kind, such as `[]`, still gives a summary, with an empty start and no
  // project.
  if (record->is_object()) {
    auto started = record->find("started");
    if (started != record->end() && started->is_string())
      summary.last_started = started->get<std::string>();
  }
  // The perch record is not asked for a machine; the current host is reported.
  summary.last_machine_name = git::hostname();
  summary.last_project_name = first_project(*record);
  return summary;
}

}  // namespace common::tracked_summary
