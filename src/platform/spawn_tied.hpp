#pragma once
// A captured run whose whole work goes with the caller: run_captured, and
// when the caller ends while it waits (however it ends), everything the
// child started in its group ends too, not only the child itself. For work
// that must never go on beside a rerun of it. On Windows the child's job
// already holds all of it; on POSIX it costs one more process per run.

#include "common/base/result.hpp"
#include "platform/spawn.hpp"

namespace platform {

// As run_captured; a standalone child or one that shares a stream of the
// caller is run as run_captured runs it.
common::Result<ChildOutput, SpawnError> run_captured_tied(const SpawnRequest& request);

}  // namespace platform
