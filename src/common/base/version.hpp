#pragma once
// This build's version, which the command line shows and the hand-off
// compares with an installed copy's. Kept apart from the command line so
// that the units below it can read it.

#include <string_view>

namespace common::version {

inline constexpr std::string_view kVersion = "1.11.6";

}  // namespace common::version
