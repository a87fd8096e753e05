#include "kez/hook_check.hpp"

#include <cstdio>

#include "common/msg/hook_block.hpp"
#include "common/msg/perch_lookup.hpp"
#include "kez/hook_input.hpp"
#include "platform/signals.hpp"

namespace kez::hook_check {

int run_hook_check(const cli::cmd::HookCheck&) {
  if (!hook_input::read()) return 0;
  auto perch = common::perch_lookup::find_perch_by_parent_pid();
  if (!perch) return 0;
  // An output that is gone must not end the hook after it took messages.
  platform::signals::ignore_broken_pipe();
  auto block = common::hook_block::take_pending_block(*perch);
  if (!block) return 0;
  // Before a tool runs, Claude Code passes on only the context a hook returns
  // in its JSON answer; plain output would never reach the model.
  common::hook_block::print_or_give_back(*perch, *block,
                                         hook_input::context_line("PreToolUse", block->text));
  return 0;
}

}  // namespace kez::hook_check
