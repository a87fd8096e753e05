#pragma once
// What another process of this tool is running, from what it was started as:
// how a command tells its own wrappers and listeners from whatever process a
// stale record names.

#include <optional>

#include "cli.hpp"
#include "platform/process_end.hpp"

namespace live::own_process {

// The subcommand of a run of this tool's own program (by the program file's
// name); nothing for another program, or arguments that do not parse as one.
std::optional<cli::Commands> own_command(const platform::ProcessImage& image);

}  // namespace live::own_process
