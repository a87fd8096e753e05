#pragma once
// The one way the other live commands start an agent: `live fork` ends by
// starting the new agent and `live revive` starts a stored one, each as
// `live start` does. They take the start as a value, so that their tests can
// give a stand-in, and the command table hands them start_agent().

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace live::start_agent {

// Starts the live agent `id` with the pulse period when one is given; the
// exit status of the start, 0 when the agent runs.
using StartAgent = std::function<int(std::string_view id, std::optional<std::uint64_t> period)>;

// The start the command table uses.
StartAgent start_agent();

}  // namespace live::start_agent
