#include "kez/hook_messages.hpp"

#include "common/msg/hook_block.hpp"
#include "common/msg/perch_lookup.hpp"
#include "kez/hook_input.hpp"
#include "platform/signals.hpp"

namespace kez::hook_messages {

namespace {

enum class Event { PreToolUse, UserPromptSubmit };

int show_waiting_messages(Event event) {
  if (!hook_input::read()) return 0;
  auto perch = common::perch_lookup::find_perch_by_parent_pid();
  if (!perch) return 0;
  // An output that is gone must not end the hook after it took messages.
  platform::signals::ignore_broken_pipe();
  auto block = common::hook_block::take_pending_block(*perch);
  if (!block) return 0;
  // Claude Code adds what the prompt hook prints to the prompt's context;
  // before a tool runs it passes on only the context a hook returns in its
  // JSON answer, and plain output would never reach the model.
  if (event == Event::PreToolUse) {
    common::hook_block::print_or_give_back(*perch, *block,
                                           hook_input::context_line("PreToolUse", block->text));
  } else {
    common::hook_block::print_or_give_back(*perch, *block, block->text);
  }
  return 0;
}

}  // namespace

int run_hook_check(const cli::cmd::HookCheck&) { return show_waiting_messages(Event::PreToolUse); }

int run_hook_prompt(const cli::cmd::HookPrompt&) {
  return show_waiting_messages(Event::UserPromptSubmit);
}

}  // namespace kez::hook_messages
