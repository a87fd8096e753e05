#pragma once
// The two-slice envelope of a live agent's context: one text that may carry
// the agent's own live context between <live-context> and </live-context> and
// its context for the current project between <project-context> and
// </project-context>. A text without any complete pair is the older
// single-slice form, the whole of it the live slice.

#include <optional>
#include <string>
#include <string_view>

namespace common::envelope {

// The slices of one text. Absent: no complete pair of that kind; present and
// empty: the pair holds nothing but white space. Never both absent after
// parse_two_slice.
struct TwoSlice {
  std::optional<std::string> live;
  std::optional<std::string> project;

  bool operator==(const TwoSlice&) const = default;
};

// The body of the first "<tag>" in `text` up to the first "</tag>" after it,
// trimmed of Unicode white space; nothing when either is missing. Tags match
// as exact bytes; the body is otherwise returned as it stands.
std::optional<std::string> extract_tag_body(std::string_view text, std::string_view tag);

// Each slice looked for over the whole text on its own, so the pairs may
// stand in either order and text outside them is dropped; with neither pair
// complete, `live` is the whole text trimmed.
TwoSlice parse_two_slice(std::string_view payload);

}  // namespace common::envelope
