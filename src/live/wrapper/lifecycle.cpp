#include "live/wrapper/lifecycle.hpp"

#include <string>
#include <vector>

#include "common/kezery.hpp"
#include "common/spool.hpp"
#include "common/time.hpp"
#include "live/wrapper/control.hpp"

namespace live::wrapper {

std::uint64_t instant_to_epoch(MonotonicInstant instant) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - instant)
          .count();
  const std::int64_t epoch = common::time::now_unix() - elapsed;
  return epoch < 0 ? 0 : static_cast<std::uint64_t>(epoch);
}

MonotonicInstant epoch_to_instant(std::uint64_t epoch) {
  const auto now = std::chrono::steady_clock::now();
  const std::int64_t now_unix = common::time::now_unix();
  // An epoch past now (or beyond any signed second) is now.
  if (epoch >= static_cast<std::uint64_t>(now_unix)) return now;
  return now - std::chrono::seconds(now_unix - static_cast<std::int64_t>(epoch));
}

void drain_stale_init_signoffs(const WrapperState& state) {
  const auto kezery = common::kezery::kezery_dir();
  auto rows = common::spool::peek_all(state.psyche_id, kezery);
  if (!rows) return;
  std::vector<std::int64_t> stale;
  for (const auto& row : *rows) {
    if (is_init_signoff_envelope(row.body)) stale.push_back(row.id);
  }
  if (stale.empty()) return;
  const bool marked =
      static_cast<bool>(common::spool::mark_delivered(state.psyche_id, stale, kezery));
  state.log("discarded " + std::to_string(stale.size()) + " stale INIT_SIGNOFF(s) from spool for " +
            state.psyche_id);
  // The rows stay pending when the mark fails, and the next start drains them.
  if (!marked) state.log("marking the stale INIT_SIGNOFF(s) failed; they stay pending");
}

}  // namespace live::wrapper
