/*
 * Cuts slices out of a payload by plain substring search, so attributes, nesting and escapes mean
 * nothing here.
 */
#include "common/tracked/envelope.hpp"

#include "common/base/utf8.hpp"

namespace common::envelope {

std::optional<std::string> extract_tag_body(std::string_view text, std::string_view tag) {
  std::string open = "<";
  open.append(tag).append(">");
  std::string close = "</";
  close.append(tag).append(">");
  const auto at = text.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  const auto start = at + open.size();
  // Searched from the end of the opening tag, so a stray closing tag before it is passed over.
  const auto end = text.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(utf8::trim(text.substr(start, end - start)));
}

TwoSlice parse_two_slice(std::string_view payload) {
  TwoSlice slices{extract_tag_body(payload, "live-context"),
                  extract_tag_body(payload, "project-context")};
  // An empty but complete pair still counts as present and keeps this fallback off.
  if (!slices.live && !slices.project) slices.live = std::string(utf8::trim(payload));
  return slices;
}

}  // namespace common::envelope
