#pragma once
// The rows of a perch listing, arranged for showing: each top-level perch with
// the perches nested under it, the nested perches whose parent is not among
// the rows, and the filters of the list commands. Works on the rows it is
// given and touches no file.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/records/types.hpp"

namespace common::list_filter {

namespace fs = std::filesystem;

// One row of a listing, one per perch.
struct ListRow {
  std::string id;  // the perch's agent id (its folder's name)
  fs::path path;   // the perch folder
  types::InfoJson info;
  bool online = false;
};

// A top-level row and the rows nested under it, in input order.
struct PerchGroup {
  ListRow row;
  std::vector<ListRow> children;
};

struct GroupedPerches {
  std::vector<PerchGroup> groups;  // in input order of their top-level rows
  std::vector<ListRow> orphans;    // nested rows whose parent is no top-level row
};

// True when the path's parent folder is named exactly "nested".
bool is_nested_perch(const fs::path& path);

// One group per top-level row, each nested row `<kezery>/<parent>/nested/<id>`
// appended to the group whose id is <parent> (the later one when two share
// it), and every nested row without such a group in `orphans`.
GroupedPerches group_by_parent(std::vector<ListRow> rows);

// Which perches a listing shows by their online state: online only (neither
// flag), online and offline (--all), offline only (--offline).
enum class ListMode { Online, All, Offline };
ListMode list_mode(bool all, bool offline);
bool shows(ListMode mode, bool online);

}  // namespace common::list_filter
