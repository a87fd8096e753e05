#include "live/wrapper/prompt.hpp"

#include <cstdio>

#include "common/base/event_escape.hpp"
#include "common/base/utf8.hpp"
#include "common/msg/event_line.hpp"
#include "live/envelopes/commune_envelope.hpp"

namespace live::wrapper {

namespace {

constexpr std::string_view kCloser = "</EVENT>";

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string passed_through(std::string_view envelope, std::string_view why,
                           const DiagnosticSink& diagnostics) {
  const std::string line =
      "[STDIN] malformed envelope, passing through raw (" + std::string(why) + ")";
  std::fprintf(stderr, "%s\n", line.c_str());
  if (diagnostics) diagnostics(line);
  return std::string(envelope);
}

std::string attr_or(const std::map<std::string, std::string>& attrs, const std::string& key,
                    std::string_view fallback) {
  auto it = attrs.find(key);
  return it != attrs.end() ? it->second : std::string(fallback);
}

// The first Unicode white-space character's position and length.
std::pair<std::size_t, std::size_t> first_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = common::utf8::char_length(s.substr(i));
    if (n == 0) {
      ++i;
      continue;
    }
    if (common::utf8::trim_start(s.substr(i, n)).empty()) return {i, n};
    i += n;
  }
  return {std::string_view::npos, 0};
}

}  // namespace

std::map<std::string, std::string> parse_event_attrs(std::string_view opening_tag) {
  std::map<std::string, std::string> attrs;
  const auto [space, width] = first_white_space(opening_tag);
  if (space == std::string_view::npos) return attrs;
  std::string_view rest = opening_tag.substr(space + width);
  for (;;) {
    while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) break;
    std::size_t key_end = 0;
    while (key_end < rest.size() && rest[key_end] != '=' && !is_ascii_space(rest[key_end]))
      ++key_end;
    if (key_end == rest.size() || rest[key_end] != '=') break;
    const std::string key(rest.substr(0, key_end));
    rest.remove_prefix(key_end + 1);
    if (rest.empty() || rest.front() != '"') break;
    rest.remove_prefix(1);
    const auto close = rest.find('"');
    if (close == std::string_view::npos) break;
    // "&apos;" goes first: what "&amp;" stood for is decoded last.
    std::string_view raw = rest.substr(0, close);
    std::string value;
    for (auto at = raw.find("&apos;"); at != std::string_view::npos; at = raw.find("&apos;")) {
      value.append(raw.substr(0, at));
      value.push_back('\'');
      raw.remove_prefix(at + 6);
    }
    value.append(raw);
    attrs[key] = common::event_escape::event_attr_unescape(value);
    rest.remove_prefix(close + 1);
  }
  return attrs;
}

std::string compose_llm_prompt_from_envelope(std::string_view envelope,
                                             const DiagnosticSink& diagnostics) {
  const std::string_view trimmed = common::utf8::trim_start(envelope);
  if (!trimmed.starts_with("<EVENT")) return std::string(envelope);
  const auto tag_end = trimmed.find('>');
  if (tag_end == std::string_view::npos) {
    return passed_through(envelope, "no opening-tag '>'", diagnostics);
  }
  const auto closer = trimmed.rfind(kCloser);
  if (closer == std::string_view::npos) {
    return passed_through(envelope, "no </EVENT> closer", diagnostics);
  }
  if (closer < tag_end + 1) {
    return passed_through(envelope, "closer before opener-end", diagnostics);
  }
  const auto attrs = parse_event_attrs(trimmed.substr(0, tag_end));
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
  return live::commune::commune_envelope(timestamp, stamp, body);
}

}  // namespace live::wrapper
