#pragma once
// The PreToolUse hook: shows the session's waiting messages before a tool runs.

#include "cli.hpp"

namespace kez::hook_check {

int run_hook_check(const cli::cmd::HookCheck& command);

}  // namespace kez::hook_check
