/*
 * Checks the request, then walks the perch listing once and soft-stops the entries picked by name
 * or by `ready` marker, reporting refusals through one exit helper.
 */
#include "kez/stop.hpp"

#include <cstdio>
#include <string>
#include <system_error>

#include "common/base/id_validate.hpp"
#include "common/base/output.hpp"
#include "common/home/kezery.hpp"
#include "common/home/perches.hpp"

namespace kez::stop {

namespace {

namespace kz = common::kezery;

int fail(const std::string& text, int status) {
  std::string line = text + "\n";
  std::fputs(line.c_str(), stderr);
  return status;
}

void stop_one(const common::perches::PerchEntry& entry) {
  common::perches::soft_stop_perch(entry.path);
  common::output::kez_status("\u2716", "STOPPED:" + entry.name);
}

// The error-code overload keeps a failed look-up from throwing; such a perch counts as not ready
// and is passed over.
bool holds_ready(const common::perches::PerchEntry& entry) {
  std::error_code ec;
  return std::filesystem::exists(kz::ready_file_at(entry.path), ec);
}

}  // namespace

int run_stop(const cli::cmd::Stop& command) {
  // Equal sides mean both were given or neither; past this check, a missing `--all` guarantees
  // that `command.id` holds a value.
  if (command.all == command.id.has_value()) {
    return fail("error: stop takes either an id or --all", 2);
  }
  if (command.all) {
    for (const auto& entry : common::perches::enumerate_perches()) {
      if (holds_ready(entry)) stop_one(entry);
    }
    return 0;
  }

  const std::string& id = *command.id;
  if (!common::id_validate::validate_id(id)) return fail("INVALID_ID:" + id, 1);
  bool found = false;
  for (const auto& entry : common::perches::enumerate_perches()) {
    // No early exit after a match, since several listed perches can share the name.
    if (entry.name != id) continue;
    stop_one(entry);
    found = true;
  }
  if (!found) return fail("NO_PERCH:" + id + " has no perch", 1);
  return 0;
}

}  // namespace kez::stop
