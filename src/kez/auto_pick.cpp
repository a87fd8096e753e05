/*
 * Decides whether a starting session is offered the live picker and wraps the picker's spec in its
 * block. `auto_pick_for` takes a snapshot of the environment, parses the hook input and puts both
 * to the pure gate `should_emit_auto_pick`. Only when the gate agrees is the spec source called,
 * so a refused session never causes a spec to be built.
 */
#include "kez/auto_pick.hpp"

#include "kez/hook_input.hpp"
#include "live/commands/picker.hpp"
#include "platform/env.hpp"

namespace kez::auto_pick {

namespace {

bool is_set(const char* name) { return platform::env::get(name).has_value(); }

}  // namespace

AutoPickEnvSnapshot AutoPickEnvSnapshot::capture() {
  AutoPickEnvSnapshot env;
  env.handoff_child = is_set("KEZ_HANDOFF_CHILD");
  env.trampoline_guard = is_set("ZUT_TRAMPOLINE_GUARD");
  env.echo_commune = is_set("KEZ_ECHO_COMMUNE");
  env.skip_resume = is_set("KEZ_SKIP_RESUME");
  env.team_name = is_set("CLAUDE_CODE_TEAM_NAME");
  return env;
}

AutoPickSourceInput parse_auto_pick_source_input(std::string_view input) {
  auto fields = hook_input::string_fields(input, {"source", "agent_type"});
  // An empty result has no source, which the gate refuses, so malformed input leads to no picker.
  if (fields.malformed) return {};
  return {fields.values[0], fields.values[1]};
}

bool should_emit_auto_pick(const AutoPickEnvSnapshot& env, const AutoPickSourceInput& src,
                           bool parent_pid_has_active_perch) {
  // An absent optional is unequal to any text, so input without a source is refused here too.
  if (src.source != "startup") return false;
  // Tests presence, not content: an empty agent type also refuses.
  if (src.agent_type) return false;
  if (env.handoff_child || env.trampoline_guard) return false;
  if (env.echo_commune) return false;
  if (env.skip_resume || env.team_name) return false;
  return !parent_pid_has_active_perch;
}

std::string auto_pick_context(std::string_view pick_spec_json) {
  return "<zut-live-auto-pick>\n" + std::string(pick_spec_json) + "\n</zut-live-auto-pick>";
}

SpecSource live_picker_spec() {
  return [] { return std::optional<common::json::Json>(live::picker::build_spec(std::nullopt)); };
}

std::optional<std::string> auto_pick_for(std::string_view input, bool attached,
                                         const SpecSource& spec) {
  const auto env = AutoPickEnvSnapshot::capture();
  const auto src = parse_auto_pick_source_input(input);
  if (!should_emit_auto_pick(env, src, attached)) return std::nullopt;
  auto value = spec();
  if (!value) return std::nullopt;
  return auto_pick_context(common::json::dump_compact(*value));
}

}  // namespace kez::auto_pick
