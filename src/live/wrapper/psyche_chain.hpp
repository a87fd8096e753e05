#pragma once
// Answers between Psyches. A Psyche can only answer what it was sent, so two
// Psyches that each answer the other's answer (set off by one message that
// names another Psyche as its sender: any process of the user can send one)
// would run paid turns without end. Every answer that the wrapper delivers to
// a Psyche carries its place in such a chain on its first line, which the
// receiving wrapper reads back from the message its Psyche answers: a message
// without that line (from Self, another agent, or a forged one) starts at 0.
// The line is the wrapper's own and comes before the Psyche's words, so no
// Psyche can set it back. Past kMaxPsycheChain answers the next one is not
// sent: the chain ends, and both Selfs are told once.

#include <cstdint>
#include <string>
#include <string_view>

namespace live::wrapper {

// A question and its answer, and a follow-up and its answer, are all that a
// lawful exchange between two Psyches needs; a runaway stops after this many
// paid turns in all, plus the one whose answer is held back.
inline constexpr std::uint32_t kMaxPsycheChain = 4;

// The place in a chain of the answer that `msg` (an event line, or a bare
// body) carries: the number on its body's first line, 0 when it has none.
std::uint32_t chain_position(std::string_view msg);

// The first line of the answer at `position` of a chain.
std::string chain_line(std::uint32_t position);

// What each Self is told when `psyche_id`'s answer to `peer_id` is held back.
std::string chain_stopped_notice(std::string_view psyche_id, std::string_view peer_id);

}  // namespace live::wrapper
