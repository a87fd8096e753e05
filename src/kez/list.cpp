#include "kez/list.hpp"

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

void append_row(std::string& out, const lf::ListRow& row, std::string_view indent, bool verbose,
                bool orphan) {
  out += indent;
  out += terse_line(row.info.state, row.id);
  if (!row.online) out += " (offline)";
  if (orphan) out += " (orphan)";
  out += '\n';
  if (verbose) {
    out += indent;
    out += "  info.json: ";
    out += row.info.to_json();
    out += '\n';
    // Only a perch that has a spool has a count: a listing creates none.
    auto pending = common::spool::pending_count_if_present(row.id, common::kezery::kezery_dir());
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
  std::vector<lf::ListRow> rows;
  for (auto& entry : common::perches::enumerate_perches()) {
    if (!request.role(entry.info.state)) continue;
    if (request.here && !common::project_history::info_has_any_repo_history(entry.info, here_names))
      continue;
    bool online = common::perches::is_perch_online_with(entry.path, entry.info);
    if (!lf::shows(request.mode, online)) continue;
    rows.push_back(lf::ListRow{std::move(entry.name), std::move(entry.path),
                               std::move(entry.info), online});
  }

  auto grouped = lf::group_by_parent(std::move(rows));
  std::string out;
  for (const auto& group : grouped.groups) {
    append_row(out, group.row, "", request.verbose, false);
    for (const auto& child : group.children) append_row(out, child, "  ", request.verbose, false);
  }
  for (const auto& orphan : grouped.orphans) append_row(out, orphan, "", request.verbose, true);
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
