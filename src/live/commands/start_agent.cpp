/*
 * Wraps live::start::start_and_report as a StartAgent value; a missing period becomes 0, no
 * scheduled pulse.
 */
#include "live/commands/start_agent.hpp"

#include "live/commands/start.hpp"

namespace live::start_agent {

StartAgent start_agent() {
  return [](std::string_view id, std::optional<std::uint64_t> period) {
    return live::start::start_and_report(id, period.value_or(0));
  };
}

}  // namespace live::start_agent
