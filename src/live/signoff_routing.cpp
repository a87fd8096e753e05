/*
 * Routes a signoff message through the two-slice writer as a direct source and reports the result
 * on stderr. The subject passed along is cut from the message itself. The outcome goes back to the
 * caller unchanged, so a failed write is logged here but not raised.
 */
#include "live/signoff_routing.hpp"

#include <cstdio>

#include "common/utf8.hpp"

namespace live::signoff {

namespace {

constexpr std::size_t kSubjectChars = 80;

// The first `n` characters of the text; a byte that begins no UTF-8
// character counts as one.
std::string_view first_chars(std::string_view text, std::size_t n) {
  // Counts characters but returns a byte range, so the cut never splits one: 80 two-byte letters
  // come back as 160 bytes.
  std::size_t at = 0;
  for (std::size_t count = 0; count < n && at < text.size(); ++count) {
    const std::size_t len = common::utf8::char_length(text.substr(at));
    at += len == 0 ? 1 : len;
  }
  return text.substr(0, at);
}

}  // namespace

std::string signoff_short_subject(std::string_view message) {
  std::string_view rest = message;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // On the last line nl is npos, and substr then takes all that remains.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view trimmed = common::utf8::trim(line);
    // Trimming comes before the cut, so leading blanks use up none of the 80 characters. A message
    // that is empty or all white space falls through to the fixed word.
    if (!trimmed.empty()) return std::string(first_chars(trimmed, kSubjectChars));
  }
  return "signoff";
}

std::string slice_state_label(const SliceWriteState& state) {
  switch (state.kind) {
    case SliceWriteState::Kind::Written:
      return "written";
    case SliceWriteState::Kind::SkippedNoSlice:
      return "skipped(no-slice)";
    case SliceWriteState::Kind::SkippedNoProjectName:
      return "skipped(no-project-name)";
    case SliceWriteState::Kind::IoError:
      break;
  }
  return "io-error(" + state.text + ")";
}

RouteOutcome route_two_slice_signoff(std::string_view self_id, std::string_view message) {
  RouteOutcome outcome = echo_commune::route_two_slice_with_precedence(
      self_id, message, "signoff", signoff_short_subject(message), echo_commune::kSourceDirect);
  const std::string id(self_id);
  std::string lines = "[FILE-DROP] route_two_slice_signoff for " + id + " (signoff; live=" +
                      slice_state_label(outcome.live) +
                      ", project=" + slice_state_label(outcome.project) + ")\n";
  if (outcome.any_io_error()) {
    // This line adds to the one above and does not replace it; debug() quotes the error text,
    // where the label gives it raw.
    lines += "[FILE-DROP] route failed for " + id + " (signoff continues): live=" +
             outcome.live.debug() + " project=" + outcome.project.debug() + "\n";
  }
  std::fputs(lines.c_str(), stderr);
  return outcome;
}

}  // namespace live::signoff
