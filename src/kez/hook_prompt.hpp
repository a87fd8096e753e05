#pragma once
// The UserPromptSubmit hook: shows the session's waiting messages with the
// user's prompt.

#include "cli.hpp"

namespace kez::hook_prompt {

int run_hook_prompt(const cli::cmd::HookPrompt& command);

}  // namespace kez::hook_prompt
