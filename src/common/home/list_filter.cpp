#include "common/home/list_filter.hpp"

#include <algorithm>

namespace common::list_filter {

GroupedPerches group_by_parent(const std::vector<RowPlace>& rows) {
  GroupedPerches out;
  std::vector<std::size_t> nested;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].parent.empty()) {
      out.groups.push_back(PerchGroup{i, {}});
    } else {
      nested.push_back(i);
    }
  }
  if (nested.empty()) return out;
  // The groups by name, one sorted array: a listing of thousands of rows
  // makes no node for each. Among groups of one name the later one is
  // last, and takes the children.
  std::vector<std::size_t> by_name(out.groups.size());
  for (std::size_t g = 0; g < by_name.size(); ++g) by_name[g] = g;
  const auto name_of = [&](std::size_t g) { return rows[out.groups[g].row].name; };
  std::stable_sort(by_name.begin(), by_name.end(),
                   [&](std::size_t a, std::size_t b) { return name_of(a) < name_of(b); });
  for (std::size_t i : nested) {
    const auto after = std::upper_bound(
        by_name.begin(), by_name.end(), rows[i].parent,
        [&](std::string_view parent, std::size_t g) { return parent < name_of(g); });
    if (after == by_name.begin() || name_of(*(after - 1)) != rows[i].parent) {
      out.orphans.push_back(i);
    } else {
      out.groups[*(after - 1)].children.push_back(i);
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
