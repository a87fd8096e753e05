#pragma once
// The event lines that a listening perch prints, one per delivery: the forms
// of the lines for EVENT elements (msg, alarm, file_drop, commune,
// echo_commune), the EVENT-PART split of long lines, and reading the sender
// back out of a line.

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::event_line {

// Lines longer than this many bytes are split into EVENT-PART lines (except
// for a Psyche's listener).
inline constexpr std::size_t EVENT_LINE_THRESHOLD = 400;

// The event line for one delivered message, or nothing when it is to be
// dropped. In this order:
//  1. a body holding "[WORKING_PERCH_NOTICE]" from a sender other than the
//     listener itself: nothing;
//  2. a typed envelope (body_is_typed_event_envelope): the body unchanged;
//  3. a fired-alarm text "TIMED PULSE (target=T; fired=F): message" from the
//     listener itself: <EVENT type="alarm" target-time="T" current-time="F">;
//  4. otherwise <EVENT type="msg" from="...">body</EVENT> (from="" when
//     anonymous).
std::optional<std::string> assemble_event_line(std::string_view self_id, std::string_view from,
                                               std::string_view body);

// True for a ready-made EVENT element that can be printed as its own line:
// it begins with "<EVENT " and ends with "</EVENT>", exactly as delivered,
// and holds no line feed, which could otherwise put lines of the sender's
// choosing into the listener's output. A carriage return ends no event line,
// as in a body (event_escape::event_body_escape leaves it as it is).
bool body_is_typed_event_envelope(std::string_view body);

// <EVENT type="file_drop" kind="..." path="..." from="..."></EVENT>, each value
// attribute-escaped.
std::string compose_file_drop_event(std::string_view kind, std::string_view path,
                                    std::string_view from);

// The lines to print in place of one event line: the line itself when it is at
// most `threshold` bytes, is no EVENT line, or leaves too little room for the
// body in a part; otherwise EVENT-PART lines of at most `threshold` bytes,
//   <EVENT-PART seq="i/n" id="xxxxxxxx" ATTRS>chunk</EVENT-PART>   (the first)
//   <EVENT-PART seq="i/n" id="xxxxxxxx">chunk</EVENT-PART>         (the others)
// whose chunks, joined in order, are the line's escaped body. Chunks end on
// UTF-8 character boundaries but may cut an entity or "<br>". Never empty.
std::vector<std::string> chunk_if_oversized(std::string_view line, std::size_t threshold);

// Writes the line (a Psyche's listener: whole; otherwise each line of
// chunk_if_oversized at EVENT_LINE_THRESHOLD), each followed by a line feed
// and flushed at once. The first form writes to standard output.
void emit_event_line(std::string_view line, bool psyche);
void emit_event_line(std::ostream& out, std::string_view line, bool psyche);

// The attribute-unescaped value of the first `from="..."` after the first
// "<EVENT " of the text; nothing when there is none, it is unterminated, or
// it is empty.
std::optional<std::string> parse_event_from_attr(std::string_view text);

// True for the pulse line (one line beginning "PULSE_TRIGGER"), which is
// printed as it is, outside any element.
bool body_skips_event_wrap(std::string_view text);

}  // namespace common::event_line
