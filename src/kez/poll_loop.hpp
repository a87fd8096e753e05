#pragma once
// `kez poll ID`: the listener of one perch. It prints every message for the
// perch as one EVENT line on standard output: frames that senders write to its
// socket, what was spooled while nobody listened, and the perch's own alarms
// when they fall due; a Self's listener also tells its Psyche about drop files.

#include "cli.hpp"

namespace kez::poll {

int run_poll(const cli::cmd::Poll& command);

}  // namespace kez::poll
