#include "live/agents/boot_spine.hpp"

#include "common/base/utf8.hpp"
#include "common/tracked/tracked.hpp"

namespace live::boot_spine {

std::optional<std::string_view> extract_psyche_dead_id(std::string_view msg) {
  const auto at = msg.find(PSYCHE_DEAD_PREFIX);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = msg.substr(at + PSYCHE_DEAD_PREFIX.size());
  // The id ends where an event line's closing tag or the next line begins.
  rest = rest.substr(0, rest.find_first_of("<\n"));
  rest = common::utf8::trim(rest);
  // Empty, or anything that could not be an agent id: no usable notice.
  if (!common::tracked::validate_id_chars(rest)) return std::nullopt;
  return rest;
}

}  // namespace live::boot_spine
