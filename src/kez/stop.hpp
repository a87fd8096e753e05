#pragma once
// `kez stop <id>` and `kez stop --all`: take perches out of service with a
// soft stop (markers and queued inbox files removed; record and folder kept).
// Each stopped perch gets one status line on standard error,
// "✖ STOPPED:<id>". The perch's process is not ended.

#include "cli.hpp"

namespace kez::stop {

// <id>: every listed perch of that name (nested or flat), whatever its state;
// "NO_PERCH:<id> has no perch" and status 1 when there is none, and
// "INVALID_ID:<id>" and status 1 for an id that is no agent id.
// --all: every listed perch that still holds its `ready` marker.
// Neither or both: an error line and status 2.
int run_stop(const cli::cmd::Stop& command);

}  // namespace kez::stop
