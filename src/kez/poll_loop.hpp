#pragma once
// `kez poll ID`: the listener of one perch. It prints every message for the
// perch as one EVENT line on standard output: frames that senders write to its
// socket, what was spooled while nobody listened, and the perch's own alarms
// when they fall due; a Self's listener also tells its Psyche about drop files.
// One perch has one listener: the last to register wins, and an earlier
// listener of the agent's own perch ends once it sees that.

#include "cli.hpp"

namespace kez::poll {

// The status of a listener that ended because a newer listener of its perch
// took over (a second `poll` of the same id): whoever started it should not
// start it again, since the perch is served.
inline constexpr int kReplacedExitCode = 3;

int run_poll(const cli::cmd::Poll& command);

}  // namespace kez::poll
