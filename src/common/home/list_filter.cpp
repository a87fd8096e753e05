#include "common/home/list_filter.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "common/base/utf8.hpp"
#include "platform/path_text.hpp"

namespace common::list_filter {

bool is_nested_perch(const fs::path& path) {
  // The components as the path already holds them: building its parent
  // path would copy and split it again, once per row of a listing.
  auto at = path.end();
  if (at == path.begin() || --at == path.begin()) return false;
  return *--at == "nested";
}

namespace {

// <parent> of <...>/<parent>/nested/<id>: nothing when there is no such
// folder name or it is not UTF-8.
std::optional<std::string> parent_id_of(const fs::path& nested_row_path) {
  std::string name = platform::file_name_utf8(nested_row_path.parent_path().parent_path());
  if (name.empty() || !utf8::is_valid(name)) return std::nullopt;
  return name;
}

}  // namespace

GroupedPerches group_by_parent(std::vector<ListRow> rows) {
  GroupedPerches out;
  std::vector<ListRow> nested;
  std::map<std::string, std::size_t> group_of;
  for (auto& row : rows) {
    if (is_nested_perch(row.path)) {
      nested.push_back(std::move(row));
      continue;
    }
    group_of[row.id] = out.groups.size();  // a later row of the same id takes the id over
    out.groups.push_back(PerchGroup{std::move(row), {}});
  }
  for (auto& row : nested) {
    auto parent = parent_id_of(row.path);
    auto at = parent ? group_of.find(*parent) : group_of.end();
    if (at == group_of.end()) {
      out.orphans.push_back(std::move(row));
    } else {
      out.groups[at->second].children.push_back(std::move(row));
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
