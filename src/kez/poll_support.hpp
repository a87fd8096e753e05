#pragma once
// Small operations of the poll listen loop: announcing each drop file a Self
// leaves for its Psyche once while it stays, the deadline of one
// wait of the loop, when the spool's marker calls for another look, the
// command line of a successor listener, and whether the running listener is
// such a successor.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli.hpp"
#include "common/base/result.hpp"
#include "common/msg/drop_files.hpp"

namespace kez::poll_support {

using DropEntry = common::drop_files::DropEntry;

// The paths this listener process has announced, each with the version it
// was announced in; held by the caller for the whole run.
using EmittedSet = std::map<std::string, common::drop_files::DropVersion>;

// The entries of `scanned` not announced yet in their version, in scan
// order: a new file, and one that changed since it was announced (an
// append, a rewrite, a new file renamed over it), whose new words would
// otherwise wait for the next listener. Afterwards `emitted` holds exactly
// the entries of `scanned`: a file that disappeared is forgotten, so it is
// announced again when it comes back.
std::vector<DropEntry> dedupe_drops(EmittedSet& emitted, const std::vector<DropEntry>& scanned);

using Deadline = std::chrono::steady_clock::time_point;

// The end of one wait: `base_ms` from now, or the due second of the next
// alarm when that comes first (now when it is due or overdue). The alarm's
// due time counts in whole seconds; a clock before 1970 stops the process.
// Deadlines beyond the clock's range saturate at its largest value.
Deadline compute_loop_deadline(std::uint64_t base_ms, std::optional<std::int64_t> next_alarm_epoch);

// The same for a given monotonic `now` and wall-clock Unix second `wall_now`.
Deadline compute_loop_deadline_at(std::uint64_t base_ms, std::optional<std::int64_t> next_alarm_epoch,
                                  Deadline now, std::int64_t wall_now);

// The command line of a successor listener, after the executable's name:
// every argument the poll was given, so that the successor registers,
// listens and ends as this poll would have. Options take their values in
// "--name=value" form and the id follows "--", so that values and ids that
// begin with "-" read back unchanged.
std::vector<std::string> argv_rewrite(const cli::cmd::Poll& command);

// When the listen loop looks into the spool again because of the perch's
// `.has-messages` marker, which a writer touches after each insert and which
// only a soft stop removes. A look is due when the marker is there and
// either its modification time differs from the one seen before the last
// look, or it lies within kSlack of that look's start: an insert whose
// marker touch fell in the same tick of the file system's clock may have
// committed after the look had read the spool.
class MarkerWatch {
 public:
  using Time = std::filesystem::file_time_type;
  static constexpr std::chrono::seconds kSlack{1};

  // `marker`: the marker's modification time, nothing when it is absent.
  bool look_due(std::optional<Time> marker) const;
  // Records a look that began at `started`, the marker seen as `marker`
  // before it.
  void looked(std::optional<Time> marker, Time started);

 private:
  std::optional<Time> seen_;
  std::optional<Time> last_start_;
};

// True when KEZ_HANDOFF_CHILD is present in the environment, whatever its
// value.
bool is_handoff_child();

}  // namespace kez::poll_support
