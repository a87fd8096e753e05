#include "common/home/list_filter.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "common/base/utf8.hpp"
#include "common/home/kezery.hpp"
#include "platform/path_text.hpp"

namespace common::list_filter {

namespace {

// The name as a path holds it, made once: comparing a component with a
// plain string would make a path of that string at every row.
const fs::path& nested_folder_name() {
  static const fs::path name = platform::path_from_utf8(kezery::kNestedFolderName);
  return name;
}

}  // namespace

bool is_nested_perch(const fs::path& path) {
  // The components as the path already holds them: building its parent
  // path would copy and split it again, once per row of a listing.
  auto at = path.end();
  if (at == path.begin() || --at == path.begin()) return false;
  return *--at == nested_folder_name();
}

namespace {

// <parent> of <...>/<parent>/nested/<id>: nothing when there is no such
// folder name or it is not UTF-8.
std::optional<std::string> parent_id_of(const fs::path& nested_row_path) {
  // Two components up, as the path holds them.
  auto at = nested_row_path.end();
  for (int up = 0; up < 3; ++up) {
    if (at == nested_row_path.begin()) return std::nullopt;
    --at;
  }
  std::string name = platform::file_name_utf8(*at);
  if (name.empty() || !utf8::is_valid(name)) return std::nullopt;
  return name;
}

}  // namespace

GroupedPerches group_by_parent(const std::vector<perches::PerchEntry>& rows) {
  GroupedPerches out;
  std::vector<std::size_t> nested;
  std::map<std::string_view, std::size_t> group_of;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (is_nested_perch(rows[i].path)) {
      nested.push_back(i);
      continue;
    }
    group_of[rows[i].name] = out.groups.size();  // a later row of the same id takes the id over
    out.groups.push_back(PerchGroup{i, {}});
  }
  for (std::size_t i : nested) {
    auto parent = parent_id_of(rows[i].path);
    auto at = parent ? group_of.find(*parent) : group_of.end();
    if (at == group_of.end()) {
      out.orphans.push_back(i);
    } else {
      out.groups[at->second].children.push_back(i);
    }
  }
  return out;
}

ListMode list_mode(bool all, bool offline) {
  if (offline) return ListMode::Offline;
  return all ? ListMode::All : ListMode::Online;
}

bool shows(ListMode mode, bool online) {
  switch (mode) {
    case ListMode::Online:
      return online;
    case ListMode::Offline:
      return !online;
    case ListMode::All:
      break;
  }
  return true;
}

}  // namespace common::list_filter
