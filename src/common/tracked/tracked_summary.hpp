#pragma once
// The last activity of an agent: when and on which machine it last started,
// and in which project it last worked.

#include <optional>
#include <string>
#include <string_view>

namespace common::tracked_summary {

struct TrackedAgentSummary {
  std::string last_started;  // as the source file holds it; may be empty
  std::string last_machine_name;
  std::optional<std::string> last_project_name;

  bool operator==(const TrackedAgentSummary&) const = default;
};

// From the tracked agent record when it reads as one. Otherwise from the flat
// perch record read as any JSON: its "started" text (else empty), this
// machine's name, and the first "project_history" entry's name (a bare string
// or an entry's "name"; none when empty). Nothing when the tracked record is
// unusable and the perch record is missing, unreadable or not JSON. Writes
// nothing. `agent_id` must already have passed validate_id.
std::optional<TrackedAgentSummary> read_tracked_agent_info_or_fallback(std::string_view agent_id);

}  // namespace common::tracked_summary
