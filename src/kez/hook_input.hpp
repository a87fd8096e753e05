#pragma once
// The JSON object that Claude Code hands a hook command on standard input.

#include <optional>

#include "common/json.hpp"

namespace kez::hook_input {

// Reads standard input whole and parses it as one JSON object; nothing when
// it is empty, too large, not JSON or not an object. A hook never fails its
// host over its input.
std::optional<common::json::Json> read();

}  // namespace kez::hook_input
