#include "kez/hook_prompt.hpp"

#include <cstdio>

#include "common/msg/hook_block.hpp"
#include "common/msg/perch_lookup.hpp"
#include "kez/hook_input.hpp"
#include "platform/signals.hpp"

namespace kez::hook_prompt {

int run_hook_prompt(const cli::cmd::HookPrompt&) {
  if (!hook_input::read()) return 0;
  auto perch = common::perch_lookup::find_perch_by_parent_pid();
  if (!perch) return 0;
  // An output that is gone must not end the hook after it took messages.
  platform::signals::ignore_broken_pipe();
  auto block = common::hook_block::take_pending_block(*perch);
  if (!block) return 0;
  // Claude Code adds what this hook prints to the prompt's context.
  common::hook_block::print_or_give_back(*perch, *block, block->text);
  return 0;
}

}  // namespace kez::hook_prompt
