#pragma once
// A captured run whose whole work goes with the caller: run_captured, and
// when the caller ends while it waits (however it ends), everything the
// child started ends too, not only the child itself: what stayed in its
// group, and what left the group or the session (a client starts each of its
// hooks in a session of its own) but kept the environment it was given,
// which carries a mark of the run (KEZ_TIED_RUN). So too when the run is
// ended before its end (its time limit, a stop passed on). For work that must never
// go on beside a rerun of it. On Windows the child's job already holds all
// of it; on POSIX it costs one more process per run, which at the caller's
// end looks through the system's processes (Linux) for the mark.

#include "common/base/result.hpp"
#include "platform/spawn.hpp"

namespace platform {

// As run_captured; a standalone child or one that shares a stream of the
// caller is run as run_captured runs it.
common::Result<ChildOutput, SpawnError> run_captured_tied(const SpawnRequest& request);

}  // namespace platform
