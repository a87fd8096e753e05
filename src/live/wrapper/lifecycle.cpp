/*
 * Builds the record a wrapper runs on, converts its last launch time between clocks, and discards
 * signoffs meant for an earlier generation. The record is first filled as for a cold start, and a
 * carried hand-off record then overwrites parts of it, so each early return leaves a usable state.
 * The newest spool row and the hydrated flag set while building decide later what the drain may
 * touch. Apart from a refused id, no failure here becomes an error result.
 */
#include "live/wrapper/lifecycle.hpp"

#include <charconv>
#include <string>
#include <vector>

#include "common/base/env.hpp"
#include "common/base/id_validate.hpp"
#include "common/base/time.hpp"
#include "common/home/kezery.hpp"
#include "common/msg/handoff.hpp"
#include "common/msg/spool.hpp"
#include "live/agents/wrapper_state_file.hpp"
#include "live/wrapper/control.hpp"
#include "live/wrapper/log.hpp"
#include "live/wrapper/run_request.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/spawn.hpp"

namespace live::wrapper {

namespace {

constexpr const char* kTurnLimitEnv = "KEZ_PSYCHE_TURN_LIMIT_SECS";

// A whole number of seconds from 1 to a year, digits only.
std::optional<std::int64_t> positive_seconds(std::string_view text) {
  std::int64_t value = 0;
  const auto* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be the number: "90" gives 90, while "90s", "+90" and "" fail. The cap,
  // 31536000 seconds, is also far from overflow once held as milliseconds.
  if (ec != std::errc() || at != end || value < 1 || value > 365LL * 86400) return std::nullopt;
  return value;
}

}  // namespace

common::Result<WrapperState, std::string> new_wrapper_state(std::string_view self_id,
                                                            std::uint64_t period, std::uint32_t gen,
                                                            std::string_view session_name) {
  const auto checked = common::id_validate::AgentId::check(self_id);
  if (!checked) return common::err("INVALID_ID:" + std::string(self_id));
  return new_wrapper_state(*checked, period, gen, session_name);
}

common::Result<WrapperState, std::string> new_wrapper_state(
    const common::id_validate::AgentId& self_id, std::uint64_t period, std::uint32_t gen,
    std::string_view session_name) {
  WrapperState state;
  state.self_id = self_id.str();
  state.psyche_id = state.self_id + "-psyche";
  // A Self id that passed does not settle the longer id made from it, so this one is checked
  // before the spool and the state file are looked up under it.
  if (!common::id_validate::validate_id(state.psyche_id)) {
    return common::err("INVALID_ID:" + state.psyche_id);
  }
  state.period = period;
  state.gen = gen;
  state.session_name = std::string(session_name);
  state.log_path = wrapper_log_path(state.self_id);
  // Made before the first log call below, because a log write into a missing folder is lost
  // silently.
  platform::fs::make_private_dirs(state.log_path.parent_path());
  // /proc/self/exe starts this very program when the system does not say
  // where it lies.
  state.exe = platform::current_executable().value_or("/proc/self/exe");
  state.last_fresh_launch = std::chrono::steady_clock::now();
  if (auto limit = common::env::text(kTurnLimitEnv); limit && !limit->empty()) {
    if (auto secs = positive_seconds(*limit)) {
      state.turn_limit = std::chrono::seconds(*secs);
    } else {
      // The limit counts milliseconds, so 600000 is logged as 600 s.
      state.log(std::string(kTurnLimitEnv) + "=" + *limit + " is no whole number of seconds; " +
                "turns keep the limit of " + std::to_string(state.turn_limit.count() / 1000) +
                " s");
    }
  }
  // Taken before the first launch, which may run for a while: with 41 here, a signoff spooled as
  // row 42 during that launch is not stale. No row at all gives 0.
  if (auto newest =
          common::spool::newest_row_id_if_present(state.psyche_id, common::kezery::kezery_dir())) {
    state.newest_row_at_start = newest->value_or(0);
  } else {
    state.log("could not read the spool's newest row: " + common::spool::describe(newest.error()) +
              "; no signoff counts as stale");
  }

  if (common::env::text(common::handoff::WRAPPER_HANDOFF_ENV) != "1") return state;
  const auto path = wrapper_state::wrapper_state_path_to_read(state.self_id, state.psyche_id);
  auto carried = wrapper_state::load_and_delete(path);
  if (!carried) return state;
  // Checked before anything is taken over, so a bad record leaves the generation from the
  // arguments and the drain still runs.
  if (!common::id_validate::is_uuid_shape(carried->session_uuid)) {
    state.log("HANDOFF: wrapper-state.json holds no session id; starting cold");
    return state;
  }
  // Set ahead of the folder check: even without its session this wrapper is a successor, whose
  // waiting signoffs must survive the drain.
  state.gen = carried->gen;
  state.hydrated_from_handoff = true;
  // The client resumes a session only from the folder it was made in.
  if (carried->turn_folder != platform::path_utf8(psyche_turn_folder(state.self_id))) {
    state.log("HANDOFF: session " + carried->session_uuid +
              " ran its turns in another folder; launching a fresh session");
    return state;
  }
  state.session_uuid = carried->session_uuid;
  // Keeps the session's age, so one launched 20 hours ago is due for its daily refresh in about 4
  // hours, not 24.
  state.last_fresh_launch = epoch_to_instant(carried->last_fresh_launch_epoch);
  // Loading deleted the file, so it is written again; a failure costs only that file, as this
  // state already holds the values.
  if (!wrapper_state::write_wrapper_state(state.psyche_id, *carried)) {
    state.log("HANDOFF: could not publish wrapper-state.json again for " + state.psyche_id);
  }
  return state;
}

std::uint64_t instant_to_epoch(MonotonicInstant instant) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - instant)
          .count();
  // With 1000 now and 90.9 seconds elapsed, the cast drops the fraction and the result is 910.
  const std::int64_t epoch = common::time::now_unix() - elapsed;
  return epoch < 0 ? 0 : static_cast<std::uint64_t>(epoch);
}

MonotonicInstant epoch_to_instant(std::uint64_t epoch) {
  const auto now = std::chrono::steady_clock::now();
  const std::int64_t now_unix = common::time::now_unix();
  // An epoch past now (or beyond any signed second) is now.
  if (epoch >= static_cast<std::uint64_t>(now_unix)) return now;
  // The epoch is below now here, so the cast loses nothing and the step back is positive: 1000 -
  // 910 goes back 90 seconds.
  return now - std::chrono::seconds(now_unix - static_cast<std::int64_t>(epoch));
}

void drain_stale_init_signoffs(const WrapperState& state) {
  // A successor carries on its predecessor's generation: a signoff waiting
  // now is meant for this very Psyche.
  if (state.hydrated_from_handoff) return;
  const auto kezery = common::kezery::kezery_dir();
  auto rows = common::spool::peek_all(state.psyche_id, kezery);
  if (!rows) return;
  std::vector<std::int64_t> stale;
  for (const auto& row : *rows) {
    // A signoff made since this wrapper started (while its first launch
    // ran) is Self's word to this generation.
    if (row.id <= state.newest_row_at_start && is_init_signoff_event(row.body)) {
      stale.push_back(row.id);
    }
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
