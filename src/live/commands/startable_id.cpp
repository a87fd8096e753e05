/*
 * Tells whether an id can be started: the agent-id rule comes first, then the length limit.
 */
#include "live/commands/startable_id.hpp"

namespace live::startable_id {

common::Status<std::string> check(std::string_view id) {
  if (auto ok = common::id_validate::validate_id(id); !ok) return ok;
  // An id of exactly kMaxBytes passes: with the suffix added it is kMaxIdBytes long.
  if (id.size() > kMaxBytes) {
    return common::err(std::string(id) + " has " + std::to_string(id.size()) +
                       " characters; a live agent's id has at most " + std::to_string(kMaxBytes) +
                       ", its Psyche's id adding \"" +
                       std::string(live::wrapper_pid::PSYCHE_SUFFIX) + "\"");
  }
  return common::Unit{};
}

}  // namespace live::startable_id
