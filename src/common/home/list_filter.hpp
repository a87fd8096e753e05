#pragma once
// The rows of a perch listing, arranged for showing: each top-level perch with
// the perches nested under it, the nested perches whose parent is not among
// the rows, and the filters of the list commands. Works on the rows it is
// given and touches no file.

#include <cstddef>
#include <string_view>
#include <vector>

namespace common::list_filter {

// A top-level row and the rows nested under it, as positions in the rows
// that were grouped, in their order there.
struct PerchGroup {
  std::size_t row = 0;
  std::vector<std::size_t> children;
};

struct GroupedPerches {
  std::vector<PerchGroup> groups;    // in input order of their top-level rows
  std::vector<std::size_t> orphans;  // nested rows whose parent is no top-level row
};

// Where a row of a listing sits: its perch's name and, for a perch nested
// in another's folder, that folder's name (empty for a top-level perch).
struct RowPlace {
  std::string_view name;
  std::string_view parent;
};

// One group per top-level row, each nested row appended to the group whose
// name is its parent (the later one when two share it), and every nested
// row without such a group in `orphans`.
GroupedPerches group_by_parent(const std::vector<RowPlace>& rows);

// Which perches a listing shows by their online state: online only (neither
// flag), online and offline (--all), offline only (--offline).
enum class ListMode { Online, All, Offline };
ListMode list_mode(bool all, bool offline);
bool shows(ListMode mode, bool online);

}  // namespace common::list_filter
