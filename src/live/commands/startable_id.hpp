#pragma once
// Which ids can be made live agents. An agent's Psyche has the id
// "<id>-psyche", an agent id as well, so a startable id is an agent id short
// enough to leave room for that suffix. `live start` refuses any other id,
// so `live fork` and the picker take and offer only startable ids: an id that
// fits the agent-id rule but not this one would be taken and then fail to
// start.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/base/id_validate.hpp"
#include "common/base/result.hpp"
#include "live/agents/wrapper_pid_file.hpp"

namespace live::startable_id {

// The longest startable id, in bytes.
inline constexpr std::size_t kMaxBytes =
    common::id_validate::kMaxIdBytes - live::wrapper_pid::PSYCHE_SUFFIX.size();

// Succeeds for an agent id of at most kMaxBytes. Otherwise the error is the
// reason for a caller's message: the id itself, unchanged, when it is no
// agent id at all (as validate_id gives it); for an agent id that is too
// long, the id and why it cannot be started.
common::Status<std::string> check(std::string_view id);

}  // namespace live::startable_id
