#pragma once
// The final turn of the Psyche at signoff, after which the wrapper ends.

#include <string>
#include <string_view>
#include <vector>

#include "live/wrapper/state.hpp"

namespace live::wrapper {

// What the final turn came to.
struct FinalRun {
  bool started = false;  // the run could be started and waited for
  int exit_code = -1;
};

// The final turn at signoff with the event (after the prompts of any
// echo-commune briefs given with it), then the commit and the routing of
// what the Psyche wrote (without a prompt, so no corrective turn), whatever
// became of the run.
FinalRun final_session(const WrapperState& state, std::string_view event,
                       const std::vector<std::string>& briefs = {});

}  // namespace live::wrapper
