#pragma once
// The `setup` command: a perch registered for the session that asks (the
// Claude Code session KEZ_SESSION_ID names, else a session id of its own).

#include <optional>
#include <string>
#include <string_view>

#include "cli.hpp"

namespace kez::setup {

// Checks a command's id and mode; prints the reason and gives false when
// either is refused.
bool check_id_and_mode(std::string_view id, std::string_view mode);

int run_setup(const cli::cmd::Setup& command);

}  // namespace kez::setup
