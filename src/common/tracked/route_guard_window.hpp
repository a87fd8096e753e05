#pragma once
// The project's route-guard window: how long a slice a direct writer routed is
// safe from being overwritten by a model-written one.

#include <cstdint>
#include <filesystem>

namespace common::route_guard_window {

// "route_guard_window_secs" of `.planning/config.json` in the current folder,
// read anew on every call, when it is a JSON integer within the signed 64-bit
// range (zero and negative values included). 60 for a missing or unreadable
// file, malformed JSON, a top level that is not an object, a missing key and
// any other value (a text, a fraction or exponent such as 120.0, an integer
// beyond the range).
std::int64_t read_route_guard_window_secs();
// The same, read from `.planning/config.json` in `folder`.
std::int64_t read_route_guard_window_secs_in(const std::filesystem::path& folder);

}  // namespace common::route_guard_window
