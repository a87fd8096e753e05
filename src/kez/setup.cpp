#include "kez/setup.hpp"

#include <cstdio>

#include "common/base/id_validate.hpp"
#include "common/base/output.hpp"
#include "common/home/kezery.hpp"
#include "common/home/perch_pid.hpp"
#include "common/home/perch_register.hpp"
#include "common/home/perches.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace kez::setup {

namespace fs = std::filesystem;
using common::perch_register::kListenMode;
using common::perch_register::register_perch;

bool check_id_and_mode(std::string_view id, std::string_view mode) {
  if (!common::id_validate::accept_id(id)) return false;
  if (mode != kListenMode) {
    std::fprintf(stderr, "error: unsupported mode '%.*s': only \"listen\" is served\n",
                 static_cast<int>(mode.size()), mode.data());
    return false;
  }
  return true;
}

int run_setup(const cli::cmd::Setup& command) {
  if (!check_id_and_mode(command.id, command.mode)) return 1;
  // This process ends at once: the perch stays in service without a
  // listener, as between two polls, until a poll takes it over. Its own pid
  // would make the perch offline, and could later name another process.
  // Run inside a Claude Code session, the perch records that session, so
  // that its hooks find it again after a resume, from another process.
  if (auto e =
          register_perch(command.id, command.mode,
                         common::types::PidValue::text(std::string(common::perch_pid::kBusyPid)),
                         common::perch_register::calling_session_id(),
                         common::types::PerchState::Listener, std::nullopt)) {
    std::fprintf(stderr, "error: %s\n", e->c_str());
    return 1;
  }
  common::output::kez_status("\u2713", "REGISTERED:" + command.id);
  return 0;
}

}  // namespace kez::setup
