#include "kez/list.hpp"

#include <cstddef>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include "common/home/kezery.hpp"
#include "common/home/list_filter.hpp"
#include "common/home/perches.hpp"
#include "common/home/project_history.hpp"
#include "common/home/project_names.hpp"
#include "common/msg/spool.hpp"
#include "platform/fs.hpp"

namespace kez::list {

namespace {

namespace lf = common::list_filter;
using common::types::PerchState;

struct Request {
  lf::ListMode mode = lf::ListMode::Online;
  bool here = false;
  bool verbose = false;
  std::function<bool(PerchState)> role;
};

using common::perches::PerchEntry;

void append_row(std::string& out, const PerchEntry& row, bool online, std::string_view indent,
                bool verbose, bool orphan) {
  out += indent;
  out += terse_line(row.info.state, row.name);
  if (!online) out += " (offline)";
  if (orphan) out += " (orphan)";
  out += '\n';
  if (verbose) {
    out += indent;
    out += "  info.json: ";
    out += row.info.to_json();
    out += '\n';
    // Only a perch that has a spool has a count: a listing creates none.
    auto pending = common::spool::pending_count_if_present(row.name, common::kezery::kezery_dir());
    if (pending && *pending) {
      out += indent;
      out += "  pending: ";
      out += std::to_string(**pending);
      out += '\n';
    }
  }
}

int print_listing(const Request& request) {
  // The current folder's project names, looked up once for the whole listing.
  std::vector<std::string> here_names;
  if (request.here) here_names = common::project_names::derive_current_repo_names();
  // The rows shown stay where the enumeration put them, moved up over those
  // left out: a listing of thousands of perches is held once.
  const platform::fs::HeldFolder kezery_folder(common::kezery::kezery_dir());
  auto rows = common::perches::enumerate_perches(kezery_folder);
  std::vector<bool> online;
  online.reserve(rows.size());
  std::size_t kept = 0;
  for (auto& entry : rows) {
    if (!request.role(entry.info.state)) continue;
    if (request.here && !common::project_history::info_has_any_repo_history(entry.info, here_names))
      continue;
    bool is_online = common::perches::is_perch_online_with(kezery_folder, entry.path, entry.info);
    if (!lf::shows(request.mode, is_online)) continue;
    if (&entry != &rows[kept]) rows[kept] = std::move(entry);
    online.push_back(is_online);
    ++kept;
  }
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end());

  const auto grouped = lf::group_by_parent(rows);
  std::string out;
  auto append = [&](std::size_t i, std::string_view indent, bool orphan) {
    append_row(out, rows[i], online[i], indent, request.verbose, orphan);
  };
  for (const auto& group : grouped.groups) {
    append(group.row, "", false);
    for (std::size_t child : group.children) append(child, "  ", false);
  }
  for (std::size_t orphan : grouped.orphans) append(orphan, "", true);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace

std::string perch_tag(PerchState state) {
  std::string tag(common::types::perch_state_json_name(state));
  for (auto& c : tag) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return tag;
}

std::string terse_line(PerchState state, std::string_view id) {
  std::string line = perch_tag(state);
  line += ':';
  line += id;
  return line;
}

int run_list(const cli::cmd::List& command) {
  return print_listing({lf::list_mode(command.all, command.offline), command.here,
                        command.verbose, [](PerchState) { return true; }});
}

int run_live_list(const cli::live_cmd::List& command) {
  return print_listing(
      {lf::list_mode(command.all, command.offline), command.here, command.verbose,
       [](PerchState s) { return s == PerchState::Live || s == PerchState::Psyche; }});
}

}  // namespace kez::list
