#pragma once
// A drop file taken in by the wrapper: its body read (or the reason it is
// left where it is), and the file removed once its turn has run well.

#include <optional>
#include <string>

#include "live/wrapper/state.hpp"

namespace live::wrapper {

// The body of the drop at `path` (`what` names it in the log); nothing, after
// a log line saying why the file is kept, when it is too long or cannot be
// read.
std::optional<std::string> take_drop_body(const WrapperState& state, const std::string& what,
                                          const std::string& path);

// Removes a drop whose turn ran well, and logs it.
void remove_consumed_drop(const WrapperState& state, const std::string& kind,
                          const std::string& path);

}  // namespace live::wrapper
