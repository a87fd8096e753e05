#pragma once
// The markers in a Psyche's reply by which it asks the wrapper to deliver a
// message: a block that opens with a line "[[REPLY]]" (to the sender of the
// message it answers) or "[[NOTIFY]]" (to Self) and closes with the line
// "[[/REPLY]]" or "[[/NOTIFY]]". The Psyche's standing instructions teach
// this form. Everything outside the blocks is the Psyche's own prose and is
// delivered to nobody. The wrapper delivers each marker, in its order.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "live/wrapper/state.hpp"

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

// The recipient of a REPLY marker: the sender of the message the Psyche
// answered (the `from` of its first EVENT element), or Self when it names
// none or names the Psyche itself (an echo-commune brief), which would
// otherwise loop back into the Psyche's own inbox.
std::string reply_target(const WrapperState& state, std::string_view msg);

// Delivers the markers of a reply in their order, each from the Psyche:
// REPLY to reply_target, NOTIFY to Self; another type is logged and dropped.
// A REPLY to a Psyche is an answer in a chain (psyche_chain.hpp): all of a
// turn's answers to Psyches count in the one chain of `msg`, each claimed in
// the home's ledger first, and one past the chain's bound is held back.
// A delivery that fails in any way is dropped and the next one follows.
void deliver_markers(const WrapperState& state, std::string_view msg,
                     const std::vector<Marker>& markers);

}  // namespace live::wrapper
