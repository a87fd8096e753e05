#pragma once
// Registering a perch: its folder, `ready`, `inbox` and its record. Both the
// `setup` and `poll` commands and the live agents' start and fork register
// perches this way.

#include <optional>
#include <string>
#include <string_view>

#include "common/records/types.hpp"

namespace common::perch_register {

// Only this mode is served: the perch listens for pushed messages.
inline constexpr std::string_view kListenMode = "listen";

// Makes the perch `id` ready for service: its folder with `ready` and
// `inbox`, and `info.json` (written whole) with `pid` (the listener's
// process, or a text such as "BUSY" while none listens), the owning Claude
// Code process, `session_id` (a new one when absent), `state` and `cwd`. The
// text of an error when it cannot.
std::optional<std::string> register_perch(std::string_view id, std::string_view mode,
                                          common::types::PidValue pid,
                                          const std::optional<std::string>& session_id,
                                          common::types::PerchState state,
                                          const std::optional<std::string>& cwd);

// A random (version 4) UUID in its usual text form.
std::string new_session_id();

// The Claude Code session a command runs in: KEZ_SESSION_ID, which the
// plug-in exports to the session's shell commands, when it has a session
// id's shape; nothing otherwise.
std::optional<std::string> calling_session_id();

}  // namespace common::perch_register
