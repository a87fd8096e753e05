#pragma once
// The one record of a Psyche wrapper process, `_psyche-wrapper <self id>
// <period> <gen> <session name>`, which keeps one Psyche's Claude Code session
// alive for one live Self agent. Every wrapper operation works on it; one
// thread owns it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace live::wrapper {

using MonotonicInstant = std::chrono::steady_clock::time_point;

// The agent's worktree in the tracked store and its record in the seed, as
// the wrapper learnt them.
struct KnownWorktree {
  std::filesystem::path folder;
  std::filesystem::path admin;
};

struct WrapperState {
  std::string self_id;          // the Self agent's id
  std::string psyche_id;        // "<self id>-psyche"
  std::string session_uuid;     // the Psyche's Claude session; empty until one is launched
  std::uint64_t period = 0;     // pulse period of the inner poll in seconds; 0: no pulse
  std::uint32_t gen = 0;        // the Psyche's generation
  std::string session_name;     // such as "alpha-psyche-3-14-30"
  std::uint32_t iteration = 0;  // loop passes begun; the first is 1
  std::filesystem::path log_path;
  std::filesystem::path exe;  // the running executable: inner poll and echo communes
  // The Claude Code command of the Psyche's runs; "ccs" once the pulse
  // recovery has switched to it, for the rest of the process.
  std::string cli_binary = "claude";
  MonotonicInstant last_fresh_launch{};  // the session's last fresh (not resumed) launch
  // A pulse interval for the next inner poll only.
  std::optional<std::uint64_t> next_pulse_override;
  bool hydrated_from_handoff = false;  // taken over from a predecessor's wrapper-state.json
  // The newest row of the Psyche's spool when this process built its state:
  // a row with a larger id came since. Row ids, not times: a signoff spooled
  // in the very second of the start is still older than it.
  std::int64_t newest_row_at_start = 0;
  // How long a Self found gone gets to come back before its signoff, and how
  // long the last echo commune over its transcript may run.
  std::chrono::milliseconds orphan_grace{std::chrono::seconds(5)};
  std::chrono::milliseconds orphan_fire_limit{std::chrono::minutes(10)};
  // How long a hand-off waits for its successor to take the state.
  std::chrono::milliseconds handoff_confirm_limit{std::chrono::seconds(30)};
  // How long one Psyche run may take before it is ended with its process
  // group: generous, since a turn may read and write a good deal, yet a hung
  // `claude` must not hold the wrapper (and every later message) for good.
  // KEZ_PSYCHE_TURN_LIMIT_SECS sets it.
  std::chrono::milliseconds turn_limit{std::chrono::minutes(30)};
  // The waits before the second and later tries of a message whose turn
  // failed (an outage, a rate limit); one try more than there are waits.
  std::vector<std::chrono::milliseconds> turn_backoff{std::chrono::seconds(15),
                                                      std::chrono::seconds(60)};
  // A line put before the message in the next turn's prompt (a retry says so).
  std::string turn_note;
  // Set while the routing after a Psyche turn runs, so that the turn it may
  // start does not route again inside it; changed through shared access.
  mutable bool live_ctx_route_in_flight = false;
  // The pass at which Self's commune drop was last kept (a failed turn, a
  // drop that could not be taken yet), to be taken up again after the next
  // poll; 0 at the start, when a wrapper before this one may have left one;
  // nothing when none waits. And the take-ups in a row that kept it again.
  std::optional<std::uint32_t> drop_kept_at = 0;
  std::uint32_t drop_retakes = 0;
  // The agent's worktree as the last turn found it: kept across turns while
  // its record holds (see known_agent_worktree), learnt again when not.
  mutable std::optional<KnownWorktree> known_worktree;

  // One time-stamped line in the wrapper log.
  void log(std::string_view msg) const;
  // A header line and a text quoted line by line.
  void log_block(std::string_view header, std::string_view text) const;
  // The same for a text that may hold what people wrote: by its length
  // unless ZUT_TRACE asks for the text.
  void log_private_block(std::string_view header, std::string_view text) const;
};

}  // namespace live::wrapper
