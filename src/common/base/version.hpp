#pragma once
// This build's version, which the command line shows, and the plain X.Y.Z
// versions that the hand-off and the plug-in's version folders are ordered
// by. Kept apart from the command line so that the units below it can read
// them.

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

namespace common::version {

// Made by the build from the project's version, the one place it is written.
#ifndef KEZ_VERSION
#error "KEZ_VERSION is set by the build"
#endif
inline constexpr std::string_view kVersion = KEZ_VERSION;

using Version = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;

// Exactly three "."-separated parts, each an unsigned 32-bit decimal number
// of digits only.
std::optional<Version> parse_version(std::string_view text);

}  // namespace common::version
