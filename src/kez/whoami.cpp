/*
 * Leaves the search to a parent-process lookup and keeps the miss message off standard output, so
 * a caller capturing that gets an id or nothing.
 */
#include "kez/whoami.hpp"

#include <cstdio>

#include "common/msg/perch_lookup.hpp"

namespace kez::whoami {

int run_whoami(const cli::cmd::Whoami&) {
  auto id = common::perch_lookup::find_perch_by_parent_pid();
  if (!id) {
    std::fputs("NO_PERCH: no active perch belongs to this session\n", stderr);
    return 1;
  }
  std::string line = *id + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}

}  // namespace kez::whoami
