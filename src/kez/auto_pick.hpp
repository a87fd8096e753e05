#pragma once
// The live-agent picker offered to a fresh, ordinary session that has no
// perch yet: the picker spec of the current folder's project in a
// `<zut-live-auto-pick>` block. Sub-agents, wrappers, successor sessions of a
// hand-off or version switch, the echo-commune summariser, scripted sessions
// and team members never see it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/json.hpp"

namespace kez::auto_pick {

// Each flag is set when its variable is set, whatever its value.
struct AutoPickEnvSnapshot {
  bool handoff_child = false;     // KEZ_HANDOFF_CHILD
  bool trampoline_guard = false;  // ZUT_TRAMPOLINE_GUARD
  bool echo_commune = false;      // KEZ_ECHO_COMMUNE
  bool skip_resume = false;       // KEZ_SKIP_RESUME
  bool team_name = false;         // CLAUDE_CODE_TEAM_NAME
  static AutoPickEnvSnapshot capture();
};

struct AutoPickSourceInput {
  std::optional<std::string> source;
  std::optional<std::string> agent_type;
  bool operator==(const AutoPickSourceInput&) const = default;
};

// Both absent for any input that is malformed for these two keys.
AutoPickSourceInput parse_auto_pick_source_input(std::string_view input);

// Pure: `source` exactly "startup", no `agent_type`, none of the five flags,
// and no perch of this Claude Code process already.
bool should_emit_auto_pick(const AutoPickEnvSnapshot& env, const AutoPickSourceInput& src,
                           bool parent_pid_has_active_perch);

// "<zut-live-auto-pick>\n<spec>\n</zut-live-auto-pick>".
std::string auto_pick_context(std::string_view pick_spec_json);

// The picker spec of the current folder, as the live commands build it;
// nothing while there is none to offer.
using SpecSource = std::function<std::optional<common::json::Json>()>;
SpecSource live_picker_spec();

// The context for this hook run, when the gate lets it through and the
// source gives a spec.
std::optional<std::string> auto_pick_for(std::string_view input, bool attached,
                                         const SpecSource& spec);

}  // namespace kez::auto_pick
