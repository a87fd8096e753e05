#pragma once
// The two hooks that show the session's waiting messages: PreToolUse before
// a tool runs, UserPromptSubmit with the user's prompt. Both take the same
// block; they differ only in how Claude Code wants it handed back.

#include "cli.hpp"

namespace kez::hook_messages {

int run_hook_check(const cli::cmd::HookCheck& command);
int run_hook_prompt(const cli::cmd::HookPrompt& command);

}  // namespace kez::hook_messages
