#pragma once
// The EVENT elements and the event lines that a listening perch prints, one
// per delivery: the open tag of every element type with its attributes and
// the close, recognising a type by its open tag and reading attributes back,
// the lines for messages and alarms, the EVENT-PART split of long lines, and
// reading the sender back out of a line. Whoever writes or reads an EVENT
// element does it through here.

#include <cstddef>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/records/git.hpp"

namespace common::event_line {

// How every element begins (its name, whatever follows) and how it ends.
inline constexpr std::string_view kElementStart = "<EVENT";
inline constexpr std::string_view kElementClose = "</EVENT>";

// The values of the `type` attribute, which always comes first.
inline constexpr std::string_view kMsgType = "msg";
inline constexpr std::string_view kAlarmType = "alarm";
inline constexpr std::string_view kFileDropType = "file_drop";
inline constexpr std::string_view kCommuneType = "commune";
inline constexpr std::string_view kInitSignoffType = "init_signoff";
inline constexpr std::string_view kEchoCommuneType = "echo_commune";
inline constexpr std::string_view kLatentSignoffType = "latent signoff";

// The open tags, `<EVENT type="T" ...>`, each attribute value escaped by
// event_escape::event_attr_escape unless said otherwise; a stamp's
// attributes are as Stamp::event_attrs renders them.
// <EVENT type="msg" from="F"> (from="" when anonymous).
std::string msg_open(std::string_view from);
// <EVENT type="alarm" target-time="T" current-time="C">.
std::string alarm_open(std::string_view target_time, std::string_view current_time);
// <EVENT type="file_drop" kind="K" path="P" from="F">.
std::string file_drop_open(std::string_view kind, std::string_view path, std::string_view from);
// <EVENT type="commune" timestamp="TS"<stamp>>, the timestamp inserted as
// given.
std::string commune_open(std::string_view timestamp, const common::git::Stamp& stamp);
// <EVENT type="init_signoff" timestamp="TS"<stamp>>, the timestamp inserted
// as given.
std::string init_signoff_open(std::string_view timestamp, const common::git::Stamp& stamp);
// <EVENT type="echo_commune" from="F" timestamp="TS"<stamp> note="N">.
std::string echo_commune_open(std::string_view from, std::string_view timestamp,
                              const common::git::Stamp& stamp, std::string_view note);
// <EVENT type="latent signoff" from="F" written_at="W" cleared_from="C">.
std::string latent_signoff_open(std::string_view from, std::string_view written_at,
                                std::string_view cleared_from);

// The open tag, then the body as given (already through the body escaper),
// then kElementClose.
std::string element(std::string_view open_tag, std::string_view escaped_body);

// True when the text begins with kElementStart, ASCII letter case aside.
bool begins_as_element_any_case(std::string_view text);
// True when the text begins exactly as an open tag of the type composed
// here begins, `<EVENT type="T" ` with the blank before the next attribute,
// letter case as written.
bool begins_as_type(std::string_view text, std::string_view type);
// True when the text begins with `<EVENT type="T"`, ASCII letter case aside.
bool begins_as_type_any_case(std::string_view text, std::string_view type);
// Where `<EVENT type="T"` first occurs in the text, ASCII letter case aside;
// npos when nowhere.
std::size_t find_type_any_case(std::string_view text, std::string_view type);
// Where kElementClose first occurs in the text at or after `from`, ASCII
// letter case aside; npos when nowhere.
std::size_t find_close_any_case(std::string_view text, std::size_t from = 0);

// The value of the first `key="..."` in the text (an open tag, or what
// begins with one), attribute-unescaped once ("&amp;" last); nothing when it
// is missing, unterminated or empty.
std::optional<std::string> attr_value(std::string_view text, std::string_view key);

// The attributes of an opening tag, read from its first white space on:
// key="value" pairs, values attribute-unescaped once ("&apos;" too); a later
// key replaces an earlier one; reading stops, keeping what it has, at an
// attribute without a value or in single quotes.
std::map<std::string, std::string> parse_event_attrs(std::string_view opening_tag);

// Lines longer than this many bytes are split into EVENT-PART lines (except
// for a Psyche's listener).
inline constexpr std::size_t EVENT_LINE_THRESHOLD = 400;

// The event line for one delivered message, or nothing when it is to be
// dropped. In this order:
//  1. a body holding "[WORKING_PERCH_NOTICE]" from a sender other than the
//     listener itself: nothing;
//  2. a typed event (body_is_typed_event): the body unchanged;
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
bool body_is_typed_event(std::string_view body);

// file_drop_open(kind, path, from) with an empty body and the close.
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
