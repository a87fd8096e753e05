/*
 * Rewrites an inbound EVENT element as a plain header and body for the Psyche's session, and
 * builds commune events through the shared composer. The bounds of the tag and body are found on
 * one view trimmed at the front. A text that fails a check is returned as it came, with its
 * leading white space.
 */
#include "live/wrapper/prompt.hpp"

#include <cstdio>
#include <map>

#include "common/base/event_escape.hpp"
#include "common/base/utf8.hpp"
#include "common/msg/event_line.hpp"
#include "live/events/commune_event.hpp"

namespace live::wrapper {

namespace {

std::string passed_through(std::string_view event, std::string_view why,
                           const DiagnosticSink& diagnostics) {
  const std::string line =
      "[STDIN] malformed envelope, passing through raw (" + std::string(why) + ")";
  std::fprintf(stderr, "%s\n", line.c_str());
  if (diagnostics) diagnostics(line);
  return std::string(event);
}

// The fallback stands only for a missing key; an attribute that is present but empty is shown as
// empty.
std::string attr_or(const std::map<std::string, std::string>& attrs, const std::string& key,
                    std::string_view fallback) {
  auto it = attrs.find(key);
  return it != attrs.end() ? it->second : std::string(fallback);
}

}  // namespace

std::string compose_llm_prompt_from_event(std::string_view event,
                                          const DiagnosticSink& diagnostics) {
  const std::string_view trimmed = common::utf8::trim_start(event);
  if (!trimmed.starts_with(common::event_line::kElementStart)) return std::string(event);
  const auto tag_end = trimmed.find('>');
  if (tag_end == std::string_view::npos) {
    return passed_through(event, "no opening-tag '>'", diagnostics);
  }
  const auto closer = trimmed.rfind(common::event_line::kElementClose);
  if (closer == std::string_view::npos) {
    return passed_through(event, "no </EVENT> closer", diagnostics);
  }
  // For "<EVENT </EVENT>" the closer is at 7 and the tag ends at 14. Without this check the length
  // below, 7 - 14 - 1, would wrap to a huge unsigned number and take in everything after the tag.
  if (closer < tag_end + 1) {
    return passed_through(event, "closer before opener-end", diagnostics);
  }
  const auto attrs = common::event_line::parse_event_attrs(trimmed.substr(0, tag_end));
  // The body is decoded only after its bounds are set on the escaped text, so a closer that
  // appears through decoding cannot cut it short.
  const auto body =
      common::event_escape::event_body_unescape(trimmed.substr(tag_end + 1, closer - tag_end - 1));
  return "Inbound " + attr_or(attrs, "type", "EVENT") + " envelope at " +
         attr_or(attrs, "timestamp", "(no timestamp)") +
         ":\n  machine: " + attr_or(attrs, "machine", "(unknown)") +
         "\n  project: " + attr_or(attrs, "project", "(unknown)") +
         "\n  branch: " + attr_or(attrs, "branch", "(unknown)") +
         "\n  head_sha: " + attr_or(attrs, "head_sha", "(unknown)") + "\n\n" + body;
}

std::string compose_commune_payload(std::string_view timestamp, const common::git::Stamp& stamp,
                                    std::string_view body) {
  return live::commune::commune_event(timestamp, stamp, body);
}

}  // namespace live::wrapper
