#pragma once
// `kez list-working [SELF_ID]`: the sub-agent worker perches in service, one
// "WORKING:<id>" line each. A worker perch records no process of its own, so
// "in service" means it still holds its `ready` marker.

#include "cli.hpp"

namespace kez::list_working {

// With a Self id, only that Self's workers: those nested under its perch
// folder or whose record names it as parent. "INVALID_ID:<id>" and status 1
// for an id that is no agent id.
int run_list_working(const cli::cmd::ListWorking& command);

}  // namespace kez::list_working
