#pragma once
// Escaping of the values and bodies that stand inside the tool's markup: an
// attribute value keeps to its quotes and a body to its one line, whatever
// the text holds. The event lines a listener prints use them, and so do the
// other elements the tool writes for Claude Code to read.

#include <string>
#include <string_view>

namespace common::event_escape {

// An attribute value: "&" to "&amp;" first, then "<" to "&lt;", ">" to "&gt;",
// the double quote to "&quot;", then line feed to "&#10;" and carriage return
// to "&#13;". The result holds none of these characters raw, so it cannot end
// the quoted value nor split the EVENT line.
std::string event_attr_escape(std::string_view s);

// Reverses event_attr_escape: "&#10;", "&#13;", "&lt;", "&gt;", "&quot;", and
// "&amp;" last, so escaped entity text comes back as it was.
std::string event_attr_unescape(std::string_view s);

// A body: the same four entities as for attributes, then each line feed to
// "<br>", so an escaped body holds no line feed; a carriage return stays as it
// is (it does not end an event line). Because "<" is escaped before line
// feeds become "<br>", every "<br>" of the result stands for a line feed and
// the result holds no other "<" or ">".
std::string event_body_escape(std::string_view s);

// Reverses event_body_escape exactly for every text: "<br>" to a line feed,
// then "&lt;", "&gt;", "&quot;", and "&amp;" last; nothing else.
std::string event_body_unescape(std::string_view s);

}  // namespace common::event_escape
