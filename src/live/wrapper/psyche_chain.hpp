#pragma once
// Answers between Psyches. A Psyche can only answer what it was sent, so two
// Psyches that each answer the other's answer (set off by one message that
// names another Psyche as its sender: any process of the user can send one)
// would run paid turns without end. Every answer that the wrapper delivers to
// a Psyche carries, on its first line, the chain it belongs to and its place
// in it, which the receiving wrapper reads back from the message its Psyche
// answers: a message without that line (from Self, another agent, or a forged
// one) starts a new chain at 0. The line is the wrapper's own and comes
// before the Psyche's words, so no Psyche can set it back.
//
// A turn may answer with several blocks, each a message of its own, so a
// chain branches; the place on one branch says nothing of the others. The
// answers of a chain are therefore counted in one ledger of the home
// (chain_ledger.hpp) that every wrapper shares: past kMaxPsycheChain answers
// in all, on every branch together, no answer of that chain is sent, and both
// Selfs are told once. An older line without a chain's name (a wrapper before
// the names, or a message that waited in a spool since) still gives its
// place, and the chain that goes on from it starts counting there.

#include <cstdint>
#include <string>
#include <string_view>

namespace live::wrapper {

// A question and its answer, and a follow-up and its answer, are all that a
// lawful exchange between two Psyches needs. A chain sends at most this many
// answers on all its branches together, so it costs at most this many paid
// turns beside the turn of the message that set it off.
inline constexpr std::uint32_t kMaxPsycheChain = 4;

// The chain of the answer that a message (an event line, or a bare body)
// carries on its body's first line: its place (0 when the line is missing),
// and the chain's name (empty when missing: the line of an older wrapper).
struct ChainPlace {
  std::uint32_t position = 0;
  std::string id;
  bool operator==(const ChainPlace&) const = default;
};
ChainPlace chain_place(std::string_view msg);

// The place alone, as chain_place reads it.
std::uint32_t chain_position(std::string_view msg);

// A name for a chain that starts now: no other wrapper makes the same.
std::string new_chain_id();

// The first line of the answer at `position` of the chain `id`.
std::string chain_line(std::uint32_t position, std::string_view id);

// What each Self is told when `psyche_id`'s answer to `peer_id` is held back.
std::string chain_stopped_notice(std::string_view psyche_id, std::string_view peer_id);

}  // namespace live::wrapper
