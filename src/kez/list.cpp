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

// One row the listing shows: where its perch lies below the kezery folder,
// what it is, and for a verbose listing its record as the listing prints it.
struct Row {
  std::string below;
  std::size_t name_at = 0;      // where the perch's name begins in `below`
  std::size_t parent_size = 0;  // the parent's name at the front of `below`; 0 for a flat perch
  PerchState state = PerchState::Listener;
  bool online = false;
  std::string record;

  std::string_view name() const { return std::string_view(below).substr(name_at); }
  std::string_view parent() const { return std::string_view(below).substr(0, parent_size); }
};

void append_row(std::string& out, const Row& row, std::string_view indent, bool verbose,
                bool orphan) {
  out += indent;
  out += perch_tag(row.state);
  out += ':';
  out += row.name();
  if (!row.online) out += " (offline)";
  if (orphan) out += " (orphan)";
  out += '\n';
  if (verbose) {
    out += indent;
    out += "  info.json: ";
    out += row.record;
    out += '\n';
    // Only a perch that has a spool has a count: a listing creates none.
    auto pending = common::spool::pending_count_if_present(std::string(row.name()),
                                                           common::kezery::kezery_dir());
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
  // Each record is parsed where the walk reads it and only what a row shows
  // is kept: a listing of thousands of perches builds no path and keeps no
  // record for any of them.
  const platform::fs::HeldFolder kezery_folder(common::kezery::kezery_dir());
  std::vector<Row> rows;
  common::perches::for_each_listed_perch(
      kezery_folder, [](std::string_view) { return true; },
      [&](common::perches::ListedPerch& perch) {
        const auto& info = perch.info;
        if (!request.role(info.state)) return;
        if (request.here && !common::project_history::info_has_any_repo_history(info, here_names))
          return;
        const bool online =
            common::perches::is_perch_online_below(kezery_folder, perch.below, info);
        if (!lf::shows(request.mode, online)) return;
        auto& row = rows.emplace_back();
        row.below = perch.below;
        row.name_at = perch.below.size() - perch.name.size();
        row.parent_size = perch.parent.size();
        row.state = info.state;
        row.online = online;
        if (request.verbose) row.record = info.to_json();
      });

  std::vector<lf::RowPlace> places;
  places.reserve(rows.size());
  for (const auto& row : rows) places.push_back({row.name(), row.parent()});
  const auto grouped = lf::group_by_parent(places);
  std::string out;
  auto append = [&](std::size_t i, std::string_view indent, bool orphan) {
    append_row(out, rows[i], indent, request.verbose, orphan);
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
