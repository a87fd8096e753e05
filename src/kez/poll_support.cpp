/*
 * Works out when the listen loop wakes and what counts as new to it. The memory this needs, the
 * announced drops and the last look at the marker, is held by the caller and must last as long as
 * its loop. An alarm is due by the wall clock, so its distance from now is laid onto the monotonic
 * clock the loop waits on.
 */
#include "kez/poll_support.hpp"

#include <cstdlib>
#include <limits>
#include <utility>

#include "common/base/time.hpp"
#include "common/home/kezery.hpp"
#include "common/msg/frame.hpp"
#include "common/msg/handoff.hpp"
#include "platform/env.hpp"

namespace kez::poll_support {

namespace fs = std::filesystem;
namespace chr = std::chrono;

namespace {

// `now` plus a non-negative span, saturating at the clock's largest value.
Deadline add_saturating(Deadline now, chr::milliseconds span) {
  // The room is measured first because adding a span past the clock's end would overflow. Rounding
  // it down to milliseconds only makes it smaller, so a span below it fits.
  const auto room = chr::duration_cast<chr::milliseconds>(Deadline::max() - now);
  if (span >= room) return Deadline::max();
  return now + span;
}

}  // namespace

std::vector<DropEntry> dedupe_drops(EmittedSet& emitted, const std::vector<DropEntry>& scanned) {
  EmittedSet now;
  std::vector<DropEntry> fresh;
  for (const auto& entry : scanned) {
    const auto seen = emitted.find(entry.path);
    if (seen == emitted.end() || seen->second != entry.version) fresh.push_back(entry);
    now.insert_or_assign(entry.path, entry.version);
  }
  emitted = std::move(now);
  return fresh;
}

Deadline compute_loop_deadline_at(std::uint64_t base_ms, std::optional<std::int64_t> next_alarm_epoch,
                                  Deadline now, std::int64_t wall_now) {
  // Capped before the cast: a larger timeout would turn negative and end the wait at once.
  constexpr auto kMaxMs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const Deadline d1 =
      add_saturating(now, chr::milliseconds(static_cast<std::int64_t>(std::min(base_ms, kMaxMs))));
  if (!next_alarm_epoch) return d1;
  // wall_now is never negative, so the difference cannot overflow downwards.
  std::int64_t wait = 0;
  if (*next_alarm_epoch > wall_now) wait = *next_alarm_epoch - wall_now;
  // Beyond this, turning seconds into milliseconds would overflow. With wall_now 100, an alarm at
  // 105 and base_ms 30000, d1 lies 30 s ahead and d2 5 s, so the wait ends after 5 s.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000;
  const Deadline d2 = wait >= kMaxSeconds ? Deadline::max()
                                          : add_saturating(now, chr::seconds(wait));
  return std::min(d1, d2);
}

Deadline compute_loop_deadline(std::uint64_t base_ms, std::optional<std::int64_t> next_alarm_epoch) {
  const Deadline now = chr::steady_clock::now();
  if (!next_alarm_epoch) return compute_loop_deadline_at(base_ms, next_alarm_epoch, now, 0);
  return compute_loop_deadline_at(base_ms, next_alarm_epoch, now, common::time::now_unix());
}

std::vector<std::string> argv_rewrite(const cli::cmd::Poll& command) {
  std::vector<std::string> args{"poll"};
  if (command.setup) args.emplace_back("--setup");
  if (command.live) args.emplace_back("--live");
  if (command.psyche) args.emplace_back("--psyche");
  args.push_back("--timeout=" + std::to_string(command.timeout));
  if (command.session_id) args.push_back("--session-id=" + *command.session_id);
  if (command.pulse_interval) {
    args.push_back("--pulse-interval=" + std::to_string(*command.pulse_interval));
  }
  if (command.once) args.emplace_back("--once");
  args.emplace_back("--");
  args.push_back(command.id);
  args.push_back(command.mode);
  return args;
}

bool MarkerWatch::look_due(std::optional<Time> marker) const {
  if (!marker) return false;
  if (!last_start_) return true;
  // With a look begun at 10.0 s and the marker at 9.4 s, 9.4 + 1 reaches 10.0 and another look is
  // due; once a look has begun at 10.5 s, the unchanged marker asks for no more.
  return marker != seen_ || *marker + kSlack >= *last_start_;
}

void MarkerWatch::looked(std::optional<Time> marker, Time started) {
  seen_ = marker;
  last_start_ = started;
}

bool is_handoff_child() {
  return platform::env::get(common::handoff::HANDOFF_CHILD_ENV).has_value();
}

}  // namespace kez::poll_support
