/*
 * Settles which project Self belongs to and composes the text that shows its stored context. Both
 * jobs ask Self's perch record first and then part ways: the stamp tries the record's older key
 * before the current folder's own stamp, while the blocks skip that key and take the folder's
 * first repository name. The overloads that take plain text check the id and pass on an AgentId,
 * so no path is built from a refused one. No state is kept between calls.
 */
#include "live/context/context_blocks.hpp"

#include <filesystem>
#include <optional>

#include "common/base/id_validate.hpp"
#include "common/base/json.hpp"
#include "common/base/text_file.hpp"
#include "common/home/kezery.hpp"
#include "common/home/project_names.hpp"
#include "common/tracked/stored_context.hpp"

namespace live::echo_commune {

namespace {

namespace fs = std::filesystem;
namespace kz = common::kezery;

constexpr std::string_view kTracked = "tracked";
constexpr std::string_view kNoLiveContext = "(none \u2014 first commune)";
constexpr std::string_view kNoProjectContext = "(none \u2014 first commune in project)";

using common::id_validate::AgentId;

// A name "tracked" counts only when `folder` belongs to a project: a git root
// of that name that is the tracked store itself names no project.
bool tracked_name_stands(const fs::path& folder) {
  return common::project_names::project_name_from_cwd_path(folder).has_value();
}

// The same for the current folder; not when that cannot be read.
bool tracked_name_stands_here() {
  // With the error code an unreadable current folder gives false here instead of an exception.
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  return !ec && tracked_name_stands(here);
}

// The project from Self's perch record, through its folder.
std::optional<std::string> project_from_record(const AgentId& self_id) {
  return common::project_names::resolve_self_project_name_via_info_cwd(self_id);
}

// The older record's own `project` key, when the record tells one that counts.
std::optional<std::string> legacy_project(const AgentId& self_id) {
  auto text = common::text_file::read_text_file(kz::info_file(self_id));
  if (!text) return std::nullopt;
  auto record = common::json::parse(*text);
  if (!record || !record->is_object()) return std::nullopt;
  auto project = record->find("project");
  if (project == record->end() || !project->is_string()) return std::nullopt;
  std::string name = project->get<std::string>();
  if (name.empty()) return std::nullopt;
  // With "tracked" and a text `cwd` whose folder belongs to no project, the result is nothing;
  // without a text `cwd` there is no folder to test, and the name stands.
  if (name == kTracked) {
    auto cwd = record->find("cwd");
    if (cwd != record->end() && cwd->is_string() && !tracked_name_stands(cwd->get<std::string>())) {
      return std::nullopt;
    }
  }
  return name;
}

// The literal replaces only a body that could not be had; an empty body would be returned as it
// is.
std::string body_or(const fs::path& file, std::string_view literal) {
  auto body = common::stored_context::read_context_body_stripped(file);
  return body ? std::move(body).value() : std::string(literal);
}

// The current folder's stamp with `project` as its project.
Stamp stamp_with(std::optional<std::string> project) {
  Stamp stamp = common::git::stamp();
  if (project) {
    stamp.project = std::move(*project);
  } else if (stamp.project == kTracked && !tracked_name_stands_here()) {
    stamp.project.clear();
  }
  return stamp;
}

}  // namespace

Stamp resolve_self_project_stamp(const AgentId& self_id) {
  std::optional<std::string> project = project_from_record(self_id);
  if (!project) project = legacy_project(self_id);
  return stamp_with(std::move(project));
}

Stamp resolve_self_project_stamp(std::string_view self_id) {
  const auto id = AgentId::check(self_id);
  // A refused id still gets the current folder's stamp, but no record is read for it.
  return id ? resolve_self_project_stamp(*id) : stamp_with(std::nullopt);
}

std::string build_current_context_blocks(std::string_view self_id) {
  const auto id = AgentId::check(self_id);
  return id ? build_current_context_blocks(*id)
            : "CURRENT_LIVE_CONTEXT:\n" + std::string(kNoLiveContext);
}

std::string build_current_context_blocks(const AgentId& self_id) {
  std::string out = "CURRENT_LIVE_CONTEXT:\n";
  out += body_or(kz::agent_worktree_path(self_id) / "live_context.md", kNoLiveContext);

  std::optional<std::string> project = project_from_record(self_id);
  if (!project) {
    auto names = common::project_names::derive_current_repo_names();
    if (!names.empty()) {
      project = names.front();
      // Later names are not tried: with "tracked" then "app", where the folder belongs to no
      // project, the project block is left out.
      if (*project == kTracked && !tracked_name_stands_here()) project.reset();
    }
  }
  if (!project) return out;
  out += "\n\nCURRENT_PROJECT_CONTEXT (name=" + *project + "):\n";
  out += body_or(kz::project_worktree_path(*project) / (self_id.str() + ".md"), kNoProjectContext);
  return out;
}

}  // namespace live::echo_commune
