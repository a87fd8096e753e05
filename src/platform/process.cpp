/*
 * Climbs from a process towards its ancestors through a lookup the caller supplies, testing the
 * names of each parent but not those of the starting process.
 */
#include "platform/process.hpp"

#include <algorithm>
#include <unordered_set>

namespace platform {

namespace {

constexpr int kAncestorLimit = 10;
constexpr std::string_view kOwnerPrefix = "claude";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool is_claude_name(std::string_view name) {
  // Keeps the loop below from indexing past the end of a shorter name.
  if (name.size() < kOwnerPrefix.size()) return false;
  for (std::size_t i = 0; i < kOwnerPrefix.size(); ++i) {
    if (ascii_lower(name[i]) != kOwnerPrefix[i]) return false;
  }
  return true;
}

std::optional<Pid> find_owner_pid(Pid self, const ProcessLookup& lookup) {
  std::optional<Pid> direct_parent;
  std::unordered_set<Pid> visited;
  Pid current = self;
  // The entry of `current` when the previous pass already read it, so that one
  // process is read once per walk.
  std::optional<ProcessInfo> current_info;
  for (int pass = 0; pass < kAncestorLimit; ++pass) {
    // Parent ids can form a loop: with 5 under 7 and 7 under 5, the third pass meets 5 again and
    // stops, leaving 7 as the fallback.
    if (!visited.insert(current).second) break;
    if (!current_info) current_info = lookup(current);
    if (!current_info) break;
    Pid parent = current_info->parent;
    if (parent == 0) break;
    // Set before the parent is looked up, so the fallback stands even when its entry cannot be
    // read.
    if (pass == 0) direct_parent = parent;
    std::optional<ProcessInfo> parent_info = lookup(parent);
    if (parent_info && std::any_of(parent_info->names.begin(), parent_info->names.end(),
                                   [](const std::string& n) { return is_claude_name(n); })) {
      return parent;
    }
    current = parent;
    current_info = std::move(parent_info);
  }
  return direct_parent;
}

}  // namespace platform
