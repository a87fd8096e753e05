#pragma once
// The count of answers that each chain between Psyches has sent (see
// psyche_chain.hpp), kept for the whole home in the SQLite database
// `<home>/status/psyche-chains.db`, so that every wrapper taking part in a
// chain, on every branch of it, counts against the same number. A claim
// reads and raises the count in one immediate transaction: two wrappers
// claiming at once never both get the last answer. A chain quiet for a week
// is forgotten; a message of it that comes later still carries its place.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/base/result.hpp"

namespace live::wrapper {

// The ledger's file.
std::filesystem::path chain_ledger_path();

// How long a chain is kept after its last claim.
inline constexpr std::int64_t kChainKeepSeconds = 7 * 24 * 60 * 60;

struct ChainClaim {
  bool send = false;           // the answer goes out, at `position` of its chain
  std::uint32_t position = 0;  // send: the count of the chain's answers with this one
  bool tell = false;           // held back, and the first of its chain held back
  bool operator==(const ChainClaim&) const = default;
};

// One more answer of the chain `chain_id`, whose message answered stood at
// `seen`: the count is the larger of the one kept and `seen` (a chain the
// ledger forgot, or names it never saw, still count from their place), and
// the answer goes out while that is below kMaxPsycheChain. The error says
// why the ledger could not be read or written (nothing is then counted).
common::Result<ChainClaim, std::string> claim_chain_answer(std::string_view chain_id,
                                                           std::uint32_t seen);

}  // namespace live::wrapper
