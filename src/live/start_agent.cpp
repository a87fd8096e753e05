#include "live/start_agent.hpp"

#include <cstdio>

namespace live::start_agent {

StartAgent start_agent() {
  // `live start` itself is not in this build: say so, as it does.
  return [](std::string_view, std::optional<std::uint64_t>) {
    std::fputs("kez: the subcommand 'live start' is not available in this build\n", stderr);
    return 1;
  };
}

}  // namespace live::start_agent
