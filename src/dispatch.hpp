#pragma once
// The one place where a parsed command meets the handler that runs it.

#include "cli.hpp"

namespace kez {

// Runs the handler of `command` and returns the process's exit status.
int dispatch(const cli::Commands& command);

// The command's name as typed, e.g. "poll" or "live start".
std::string command_name(const cli::Commands& command);

}  // namespace kez
