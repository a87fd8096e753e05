#pragma once
// Small operations of the poll listen loop: the drop files a Self leaves for
// its Psyche, announcing each of them once while it stays, the deadline of one
// wait of the loop, when the spool's marker calls for another look, the
// command line of a successor listener, and whether the running listener is
// such a successor.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli.hpp"
#include "common/base/result.hpp"

namespace kez::poll_support {

// A drop file as the listener announces it: its kind ("commune" or
// "signoff") and its canonical absolute path with forward slashes, such as
// /work/proj/.claude/alpha-commune.md.
struct DropEntry {
  std::string kind;
  std::string path;
  bool operator==(const DropEntry&) const = default;
};

// The paths this listener process has announced; held by the caller for the
// whole run.
using EmittedSet = std::set<std::string>;

// The folder of `project` that drop files are taken from: its `.claude` when
// that is a real folder of the project itself; nothing when it is missing, not
// a folder, or a link (which could bring in files from anywhere the user can
// read).
std::optional<std::filesystem::path> project_drop_dir(const std::filesystem::path& project);

// The drop file of `id` of `kind` ("commune" or "signoff") in the drop folder
// of `project`; nothing when the project has no drop folder.
std::optional<std::filesystem::path> project_drop_file(const std::filesystem::path& project,
                                                       std::string_view id, std::string_view kind);

// The longest drop file taken: its body goes on as one message.
std::uint64_t max_drop_bytes();

// A drop file's whole body: the file itself (a link in its place gives
// too_many_symbolic_link_levels), a regular file (a pipe or device gives
// invalid_argument at once), valid UTF-8, and no longer than max_drop_bytes
// (file_too_large, the file read no further than that).
common::Result<std::string, std::error_code> read_drop_body(const std::filesystem::path& path);

// The drop files of `id` that stand under the drop folder of `dir`, commune
// first: "<id>-commune.md", then "<id>-signoff.md". Only regular files count
// (a link, a pipe or a folder of that name is skipped); one that cannot be
// resolved to its canonical path is given as joined. A missing or linked
// .claude folder gives nothing.
std::vector<DropEntry> scan_drop_files(const std::filesystem::path& dir, std::string_view id);

// The entries of `scanned` not announced yet, in scan order. Afterwards
// `emitted` holds exactly the paths of `scanned`: a file that disappeared is
// forgotten, so it is announced again when it comes back.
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
