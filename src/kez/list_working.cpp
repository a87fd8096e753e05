/*
 * Walks the enumerated perches once and keeps those in the Working state that hold a `ready` file
 * and, given a Self id, belong to it. The lines gather in one string and are written together at
 * the end.
 */
#include "kez/list_working.hpp"

#include <cstdio>
#include <string>
#include <system_error>

#include "common/base/id_validate.hpp"
#include "common/home/kezery.hpp"
#include "common/home/perches.hpp"
#include "kez/list.hpp"

namespace kez::list_working {

namespace {

namespace kz = common::kezery;

bool belongs_to(const common::perches::PerchEntry& entry, const std::string& self_id) {
  if (entry.info.parent_id == self_id) return true;
  // A worker folder `alpha/nested/w1` counts for `alpha` by its place alone, even if its record
  // names another parent.
  const auto nested = entry.path.parent_path();
  return nested.filename() == "nested" && nested.parent_path().filename() == self_id;
}

}  // namespace

int run_list_working(const cli::cmd::ListWorking& command) {
  if (command.self_id && !common::id_validate::accept_id(*command.self_id)) return 1;
  std::string out;
  for (const auto& entry : common::perches::enumerate_perches()) {
    if (entry.info.state != common::types::PerchState::Working) continue;
    std::error_code ec;
    if (!std::filesystem::exists(kz::ready_file_at(entry.path), ec)) continue;
    if (command.self_id && !belongs_to(entry, *command.self_id)) continue;
    out += list::terse_line(entry.info.state, entry.name);
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace kez::list_working
