#pragma once
// The markers in a Psyche's reply by which it asks the wrapper to deliver a
// message: a block that opens with a line "[[REPLY]]" (to the sender of the
// message it answers) or "[[NOTIFY]]" (to Self) and closes with the line
// "[[/REPLY]]" or "[[/NOTIFY]]". The Psyche's standing instructions teach
// this form. Everything outside the blocks is the Psyche's own prose and is
// delivered to nobody.

#include <string>
#include <utility>
#include <vector>

#include <string_view>

namespace live::wrapper {

// One marker: its type ("REPLY", "NOTIFY", or any other upper-case word the
// Psyche used) and its content.
using Marker = std::pair<std::string, std::string>;

// The markers of a reply, in the order they open. A block opens at a line
// that, trimmed, is "[[TYPE]]" (TYPE: upper-case ASCII letters and "_") and
// holds the lines up to the first line that, trimmed, is "[[/TYPE]]" for the
// same type; a block never closed runs to the end of the reply, so a Psyche
// that forgets the closing line still reaches its reader. The content is the
// block's lines joined by line feeds, trimmed at both ends; a block with a
// blank content gives no marker.
std::vector<Marker> parse_markers(std::string_view reply);

}  // namespace live::wrapper
