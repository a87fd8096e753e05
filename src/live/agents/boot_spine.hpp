#pragma once
// The Spine's reading of the notices Touch sends it when a Psyche wrapper has
// died: a message whose body is "PSYCHE_DEAD: " and the Psyche's agent id,
// which arrives either bare or inside a poll `EVENT` line.

#include <optional>
#include <string_view>

namespace live::boot_spine {

inline constexpr std::string_view PSYCHE_DEAD_PREFIX = "PSYCHE_DEAD: ";

// The Psyche's id from the first "PSYCHE_DEAD: " (exact case, one space) of
// `msg`: the text after it up to the first "<" or line feed, trimmed of
// white space; nothing when that is empty or holds any character other than
// ASCII letters, digits, "_" and "-". A view into `msg`. No length limit and
// no perch lookup: it only reads the notice.
std::optional<std::string_view> extract_psyche_dead_id(std::string_view msg);

}  // namespace live::boot_spine
