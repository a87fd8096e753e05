#include "kez/hook_check.hpp"

#include <cstdio>

#include "common/hook_block.hpp"
#include "common/json.hpp"
#include "common/perch_lookup.hpp"
#include "kez/hook_input.hpp"

namespace kez::hook_check {

int run_hook_check(const cli::cmd::HookCheck&) {
  if (!hook_input::read()) return 0;
  auto perch = common::perch_lookup::find_perch_by_parent_pid();
  if (!perch) return 0;
  auto block = common::hook_block::take_pending_block(*perch);
  if (!block) return 0;
  // Before a tool runs, Claude Code passes on only the context a hook returns
  // in its JSON answer; plain output would never reach the model.
  common::json::Json answer = {
      {"hookSpecificOutput", {{"hookEventName", "PreToolUse"}, {"additionalContext", *block}}}};
  std::string text = common::json::dump_compact(answer) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace kez::hook_check
