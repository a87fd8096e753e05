/*
 * Composes EVENT elements as single lines, recognises and reads them back, and splits lines too
 * long for a listener's output. A delivered body goes through assemble_event_line, which drops it,
 * passes it unchanged or wraps it; emit_event_line then prints the line, cut by chunk_if_oversized
 * unless the listener is a Psyche's. The open tags and the type tests share type_open, so a change
 * to how a tag begins reaches both. Bodies must be escaped before they reach element, which adds
 * them as they are. Nothing is kept between calls.
 */
#include "common/msg/event_line.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>

#include "common/base/event_escape.hpp"
#include "common/base/utf8.hpp"

namespace common::event_line {

using event_escape::event_attr_escape;
using event_escape::event_attr_unescape;
using event_escape::event_body_escape;

namespace {

// The trailing blank keeps "<EVENT-PART" lines from matching.
constexpr std::string_view kOpenPrefix = "<EVENT ";
constexpr std::string_view kClose = kElementClose;
constexpr std::string_view kWorkingPerchNotice = "[WORKING_PERCH_NOTICE]";
constexpr std::string_view kAlarmPrefix = "TIMED PULSE (";
constexpr std::string_view kPulseTrigger = "PULSE_TRIGGER";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

bool has_line_feed(std::string_view s) { return s.find('\n') != std::string_view::npos; }

// The parts of an alarm text, as views into the body that was parsed: they are valid only while
// that body lives.
struct FiredAlarm {
  std::string_view target;
  std::string_view fired;
  std::string_view message;
};

// "TIMED PULSE (target={target}; fired={fired}): {message}". The first ")"
// and the first ";" fix the split, whatever the times hold.
std::optional<FiredAlarm> parse_fired_alarm(std::string_view body) {
  if (!body.starts_with(kAlarmPrefix)) return std::nullopt;
  // For "TIMED PULSE (target=09:00; fired=09:01): tea" the target is "09:00", fired is "09:01" and
  // the message "tea". Later brackets or semicolons in the message do no harm, since the ";" is
  // looked for only inside the first bracket.
  const auto close = body.find(')', kAlarmPrefix.size());
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view message = body.substr(close + 1);
  if (message.starts_with(": ")) message.remove_prefix(2);
  std::string_view inside = body.substr(kAlarmPrefix.size(), close - kAlarmPrefix.size());
  constexpr std::string_view kTarget = "target=";
  constexpr std::string_view kFired = "fired=";
  if (!inside.starts_with(kTarget)) return std::nullopt;
  inside.remove_prefix(kTarget.size());
  const auto semi = inside.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  const std::string_view target = inside.substr(0, semi);
  std::string_view rest = inside.substr(semi + 1);
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  if (!rest.starts_with(kFired)) return std::nullopt;
  return FiredAlarm{target, rest.substr(kFired.size()), message};
}

// The leading blank lets attributes be joined to each other and to type_open without a separator.
std::string attr(std::string_view name, std::string_view value) {
  std::string out = " ";
  out += name;
  out += "=\"";
  out += event_attr_escape(value);
  out += '"';
  return out;
}

// `<EVENT type="T"`: how an element of the type begins.
std::string type_open(std::string_view type) {
  std::string out(kElementStart);
  out += " type=\"";
  out += type;
  out += '"';
  return out;
}

std::string open_tag(std::string_view type, std::string_view attrs) {
  std::string out = type_open(type);
  out += attrs;
  out += '>';
  return out;
}

// ` timestamp="TS"` with the timestamp as given, then the stamp's attributes.
std::string timestamp_and_stamp(std::string_view timestamp, const common::git::Stamp& stamp) {
  // The timestamp is not escaped here, so the caller must pass one without a quotation mark, which
  // would end the attribute early.
  std::string out = " timestamp=\"";
  out += timestamp;
  out += '"';
  out += stamp.event_attrs();
  return out;
}

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The first Unicode white-space character's position and length.
std::pair<std::size_t, std::size_t> first_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = common::utf8::char_length(s.substr(i));
    // A length of 0 would leave the loop standing still, so a single byte is stepped over instead.
    if (n == 0) {
      ++i;
      continue;
    }
    if (common::utf8::trim_start(s.substr(i, n)).empty()) return {i, n};
    i += n;
  }
  return {std::string_view::npos, 0};
}

// The id shared by the parts of one split line: the clock's nanoseconds since
// the epoch times 0x7F4A7C15, modulo 2^32; 0 before the epoch.
std::string part_id() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  std::uint32_t value = 0;
  if (since >= std::chrono::system_clock::duration::zero()) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    // Unsigned arithmetic wraps modulo 2^32, so cutting the seconds to 32 bits first gives the
    // same result as the full product. The last multiplier is odd, so two different 32-bit values
    // never become the same id.
    value = static_cast<std::uint32_t>(secs.count());
    value = value * 1'000'000'000u + static_cast<std::uint32_t>(nanos.count());
    value *= 0x7F4A7C15u;
  }
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(value));
  return buf;
}

bool is_continuation(char c) {
  // Plain char may be signed, and bytes from 0x80 up would then compare as negative numbers.
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x80 && b <= 0xBF;
}

// The end of a chunk starting at `start` that may hold `budget` bytes, moved
// off the inside of a UTF-8 character: back to a boundary after `start` when
// there is one, else forward.
std::size_t chunk_end(std::string_view body, std::size_t start, std::size_t budget) {
  // Take "aa" followed by a two-byte character at offsets 2 and 3. From start 0 with budget 3 the
  // cut falls on offset 3, moves back to 2, and the character goes to the next chunk. From start 2
  // with budget 1 there is no boundary to go back to, so the cut moves forward to 4: over budget,
  // but the caller's loop still advances.
  std::size_t cut = start + budget;
  if (cut >= body.size()) return body.size();
  if (!is_continuation(body[cut])) return cut;
  std::size_t back = cut;
  while (back > start && is_continuation(body[back])) --back;
  if (back > start) return back;
  while (cut < body.size() && is_continuation(body[cut])) ++cut;
  return cut;
}

}  // namespace

std::string msg_open(std::string_view from) { return open_tag(kMsgType, attr("from", from)); }

std::string alarm_open(std::string_view target_time, std::string_view current_time) {
  return open_tag(kAlarmType,
                  attr("target-time", target_time) + attr("current-time", current_time));
}

std::string file_drop_open(std::string_view kind, std::string_view path, std::string_view from) {
  return open_tag(kFileDropType, attr("kind", kind) + attr("path", path) + attr("from", from));
}

std::string commune_open(std::string_view timestamp, const common::git::Stamp& stamp) {
  return open_tag(kCommuneType, timestamp_and_stamp(timestamp, stamp));
}

std::string init_signoff_open(std::string_view timestamp, const common::git::Stamp& stamp) {
  return open_tag(kInitSignoffType, timestamp_and_stamp(timestamp, stamp));
}

std::string echo_commune_open(std::string_view from, std::string_view timestamp,
                              const common::git::Stamp& stamp, std::string_view note) {
  // Unlike timestamp_and_stamp, this escapes the timestamp; only the stamp's attributes go in as
  // rendered.
  return open_tag(kEchoCommuneType, attr("from", from) + attr("timestamp", timestamp) +
                                        stamp.event_attrs() + attr("note", note));
}

std::string latent_signoff_open(std::string_view from, std::string_view written_at,
                                std::string_view cleared_from) {
  return open_tag(kLatentSignoffType, attr("from", from) + attr("written_at", written_at) +
                                          attr("cleared_from", cleared_from));
}

std::string element(std::string_view open_tag, std::string_view escaped_body) {
  std::string out(open_tag);
  out += escaped_body;
  out += kClose;
  return out;
}

bool begins_as_element_any_case(std::string_view text) {
  // substr stops at the end of a shorter text, which then simply compares unequal.
  return common::utf8::ascii_lower(text.substr(0, kElementStart.size())) ==
         common::utf8::ascii_lower(kElementStart);
}

bool begins_as_type(std::string_view text, std::string_view type) {
  const std::string open = type_open(type) + ' ';
  return text.starts_with(open);
}

bool begins_as_type_any_case(std::string_view text, std::string_view type) {
  const std::string open = common::utf8::ascii_lower(type_open(type));
  return common::utf8::ascii_lower(text.substr(0, open.size())) == open;
}

std::size_t find_type_any_case(std::string_view text, std::string_view type) {
  // The position is found in a lowered copy but used on the original text, which relies on
  // ascii_lower keeping every byte in its place.
  return common::utf8::ascii_lower(text).find(common::utf8::ascii_lower(type_open(type)));
}

std::size_t find_close_any_case(std::string_view text, std::size_t from) {
  return common::utf8::ascii_lower(text).find(common::utf8::ascii_lower(kClose), from);
}

std::optional<std::string> attr_value(std::string_view text, std::string_view key) {
  const std::string needle = std::string(key) + "=\"";
  const auto at = text.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const auto start = at + needle.size();
  const auto end = text.find('"', start);
  // An empty value reads as a missing one, so the from="" of an anonymous message gives nothing.
  if (end == std::string_view::npos || end == start) return std::nullopt;
  return event_attr_unescape(text.substr(start, end - start));
}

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
    // The tag's closing ">" normally ends the reading here, as no "=" follows it. A blank between
    // a key and its "=" ends it too.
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
    // Decoding "&apos;" after the general unescape would decode twice: "&amp;apos;" must come out
    // as the text "&apos;", not as an apostrophe.
    for (auto at = raw.find("&apos;"); at != std::string_view::npos; at = raw.find("&apos;")) {
      value.append(raw.substr(0, at));
      value.push_back('\'');
      raw.remove_prefix(at + 6);
    }
    value.append(raw);
    attrs[key] = event_attr_unescape(value);
    rest.remove_prefix(close + 1);
  }
  return attrs;
}

std::optional<std::string> assemble_event_line(std::string_view self_id, std::string_view from,
                                               std::string_view body) {
  const bool from_self = from == self_id;
  // Tested before the typed-event case, so a ready-made element holding the notice is dropped as
  // well.
  if (!from_self && body.find(kWorkingPerchNotice) != std::string_view::npos) return std::nullopt;
  if (body_is_typed_event(body)) return std::string(body);
  // The same text from another sender stays an ordinary message, and so does the listener's own
  // when it does not parse as an alarm.
  if (from_self) {
    if (auto alarm = parse_fired_alarm(body)) {
      return element(alarm_open(alarm->target, alarm->fired), event_body_escape(alarm->message));
    }
  }
  return element(msg_open(from), event_body_escape(body));
}

bool body_is_typed_event(std::string_view body) {
  return body.size() >= kOpenPrefix.size() + kClose.size() && body.starts_with(kOpenPrefix) &&
         body.ends_with(kClose) && !has_line_feed(body);
}

std::string compose_file_drop_event(std::string_view kind, std::string_view path,
                                    std::string_view from) {
  return element(file_drop_open(kind, path, from), "");
}

std::vector<std::string> chunk_if_oversized(std::string_view line, std::size_t threshold) {
  const std::vector<std::string> unsplit{std::string(line)};
  if (line.size() <= threshold) return unsplit;

  if (!line.starts_with('<')) return unsplit;
  // The first ">" is taken as the end of the open tag, which relies on the attribute values
  // holding none.
  const auto gt = line.find('>', 1);
  if (gt == std::string_view::npos) return unsplit;
  const std::string_view open = line.substr(1, gt - 1);
  // An EVENT-PART line fails this test, so a part is never split again.
  if (open != "EVENT" && !open.starts_with("EVENT ")) return unsplit;
  if (line.size() - (gt + 1) < kClose.size() || !line.ends_with(kClose)) return unsplit;

  const std::string_view attrs = open.size() > 6 ? trim(open.substr(6)) : std::string_view{};
  const std::string_view body = line.substr(gt + 1, line.size() - (gt + 1) - kClose.size());

  // Room for the fixed text of a part line with four-digit part numbers.
  const std::size_t later_budget = threshold >= 55 ? threshold - 55 : 0;
  // The fixed text of a later part takes 55 bytes, counting nine for "9999/9999" and eight for the
  // id; the first adds one blank and the attributes. With 23 bytes of attributes and a threshold
  // of 400, the first chunk may hold 400 - 79 = 321 bytes and the later ones 345.
  const std::size_t first_fixed = 56 + attrs.size();
  const std::size_t first_budget = threshold >= first_fixed ? threshold - first_fixed : 0;
  // At a threshold of 400, attributes longer than 312 bytes leave the line whole, although it is
  // over the limit. A budget of 32 or more also exceeds any UTF-8 character, so valid text never
  // needs the forward cut in chunk_end.
  if (first_budget < 32 || later_budget < 32) return unsplit;

  std::vector<std::string_view> chunks;
  std::size_t start = 0;
  // The body runs once even when there is nothing to split, so there is at least one chunk and the
  // total is never 0.
  do {
    const std::size_t end = chunk_end(body, start, chunks.empty() ? first_budget : later_budget);
    chunks.push_back(body.substr(start, end - start));
    start = end;
  } while (start < body.size());

  // All parts carry one id and the total count, so the id is made once and the chunks are gathered
  // before any part is written.
  const std::string id = part_id();
  const std::string n = std::to_string(chunks.size());
  std::vector<std::string> parts;
  parts.reserve(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    std::string part = "<EVENT-PART seq=\"";
    part += std::to_string(i + 1);
    part += '/';
    part += n;
    part += "\" id=\"";
    part += id;
    part += '"';
    if (i == 0 && !attrs.empty()) {
      part += ' ';
      part += attrs;
    }
    part += '>';
    part += chunks[i];
    part += "</EVENT-PART>";
    parts.push_back(std::move(part));
  }
  return parts;
}

void emit_event_line(std::ostream& out, std::string_view line, bool psyche) {
  if (psyche) {
    out << line << '\n' << std::flush;
    return;
  }
  for (const auto& part : chunk_if_oversized(line, EVENT_LINE_THRESHOLD)) {
    // Flushing after each part matters when the output is a pipe, where a line could otherwise sit
    // in the buffer.
    out << part << '\n' << std::flush;
  }
}

void emit_event_line(std::string_view line, bool psyche) {
  emit_event_line(std::cout, line, psyche);
}

std::optional<std::string> parse_event_from_attr(std::string_view text) {
  const auto open = text.find(kOpenPrefix);
  if (open == std::string_view::npos) return std::nullopt;
  // The text before the element is cut off first, so a from="..." standing ahead of it is not
  // taken for the sender.
  return attr_value(text.substr(open), "from");
}

bool body_skips_event_wrap(std::string_view text) {
  // A carriage return disqualifies the line here, whereas body_is_typed_event refuses only a line
  // feed.
  return text.starts_with(kPulseTrigger) && !has_line_break(text);
}

}  // namespace common::event_line
