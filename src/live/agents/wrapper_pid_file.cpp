/*
 * Ties each agent to a pid file and judges that file by the process it names, so a leftover file
 * does not pass for a running wrapper. Probing and ending take the same path: read the pid, hold
 * the process, read its image, then match the parsed command line against the agent id. Starts and
 * beginning wrappers take turns through a lock file beside the pid file, and admit_wrapper keeps
 * that lock across its probe and its write. Ids are joined into file names unchanged, so callers
 * check them first.
 */
#include "live/agents/wrapper_pid_file.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "cli.hpp"
#include "common/base/id_validate.hpp"
#include "common/base/text_file.hpp"
#include "common/base/utf8.hpp"
#include "common/home/atomic_write.hpp"
#include "common/home/kezery.hpp"
#include "common/tracked/tracked.hpp"
#include "live/agents/own_process.hpp"
#include "platform/path_text.hpp"

namespace live::wrapper_pid {

namespace {

constexpr std::string_view kPrefix = ".psyche-wrapper-";
constexpr std::string_view kSuffix = ".pid";
// Lock files share the prefix of pid files, so this different suffix is what keeps them out of
// self_ids_with_pid_file.
constexpr std::string_view kLockSuffix = ".lock";

// Removes the pid file when it still names `pid`: a hand-off may have just
// written its successor's pid there.
void remove_if_still(std::string_view self_id, platform::Pid pid) {
  // Reads the file again instead of relying on the caller's earlier read. A missing or malformed
  // file gives nothing, which equals no pid, so it is left alone.
  if (read_wrapper_pid(self_id) != pid) return;
  std::error_code ec;
  fs::remove(psyche_wrapper_pid_file(self_id), ec);
}

}  // namespace

std::optional<std::string> self_of_psyche(std::string_view psyche_id) {
  // The name must be longer than the suffix: "-psyche" alone would leave an empty id, while
  // "fox-psyche" leaves "fox".
  if (psyche_id.size() <= PSYCHE_SUFFIX.size() || !psyche_id.ends_with(PSYCHE_SUFFIX)) {
    return std::nullopt;
  }
  std::string self(psyche_id.substr(0, psyche_id.size() - PSYCHE_SUFFIX.size()));
  if (!common::id_validate::validate_id(self)) return std::nullopt;
  return self;
}

fs::path psyche_wrapper_pid_file(std::string_view self_id) {
  return common::kezery::status_dir() /
         (std::string(kPrefix) + std::string(self_id) + std::string(kSuffix));
}

std::optional<platform::Pid> parse_pid(std::string_view text) {
  text = common::utf8::trim(text);
  platform::Pid pid = 0;
  const auto* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, pid);
  // " 4120\n" is trimmed and gives 4120. "41x" fails because parsing stops before the end, a
  // number too large for Pid fails through ec, and the digit test refuses a sign whatever the
  // signedness of Pid.
  if (text.empty() || ec != std::errc() || at != end || pid == 0 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return pid;
}

std::optional<platform::Pid> read_wrapper_pid(std::string_view self_id) {
  auto bytes = common::text_file::read_record_file(psyche_wrapper_pid_file(self_id));
  if (!bytes) return std::nullopt;
  return parse_pid(*bytes);
}

bool is_psyche_wrapper(const platform::ProcessImage& image, std::string_view self_id) {
  const auto command = own_process::own_command(image);
  // get_if gives null for any other subcommand, so a listener or another command of this tool is
  // not taken for a wrapper.
  const auto* wrapper = command ? std::get_if<cli::cmd::PsycheWrapper>(&*command) : nullptr;
  return wrapper && wrapper->self_id == self_id;
}

WrapperProbe probe_wrapper(std::string_view self_id) {
  WrapperProbe probe;
  probe.pid = read_wrapper_pid(self_id);
  if (!probe.pid) return probe;
  auto held = platform::HeldProcess::hold(*probe.pid);
  // The image is read while the process is held. A process that cannot be held, or whose image
  // cannot be read, counts as Stale and not as an error.
  auto image = held ? held->image() : std::nullopt;
  probe.status =
      image && is_psyche_wrapper(*image, self_id) ? WrapperStatus::Running : WrapperStatus::Stale;
  return probe;
}

EndResult end_wrapper(std::string_view self_id, std::chrono::milliseconds grace) {
  const auto pid = read_wrapper_pid(self_id);
  if (!pid) return {EndOutcome::NoWrapper, std::nullopt};
  auto held = platform::HeldProcess::hold(*pid);
  auto image = held ? held->image() : std::nullopt;
  if (!image || !is_psyche_wrapper(*image, self_id)) {
    remove_if_still(self_id, *pid);
    return {EndOutcome::Stale, pid};
  }
  // The file stays when ending fails, so that a later call can still find the same wrapper.
  if (!held->end(grace)) return {EndOutcome::StillRunning, pid};
  remove_if_still(self_id, *pid);
  return {EndOutcome::Ended, pid};
}

fs::path start_lock_file(std::string_view self_id) {
  return common::kezery::status_dir() /
         (std::string(kPrefix) + std::string(self_id) + std::string(kLockSuffix));
}

common::Result<platform::FolderLock, std::string> lock_start(std::string_view self_id,
                                                             std::chrono::milliseconds limit) {
  const auto path = start_lock_file(self_id);
  auto lock = platform::lock_file(path, limit);
  if (lock) return std::move(*lock);
  const std::string id(self_id);
  // Only a timeout means that another start holds the lock; other errors are reported with their
  // own message. The seconds are rounded up: 30000 ms shows as 30, 1500 ms as 2, and 200 ms as 1
  // instead of 0.
  if (lock.error() == std::errc::timed_out) {
    return common::err("START_LOCKED:" + id + " (another start of " + id +
                       " has held its start lock for over " +
                       std::to_string((limit.count() + 999) / 1000) + " s; nothing was started)");
  }
  return common::err("START_LOCKED:" + id + " (its start lock " + platform::path_utf8(path) +
                     " could not be taken: " + lock.error().message() + ")");
}

Admission admit_wrapper(std::string_view self_id, platform::Pid own,
                        std::optional<platform::Pid> predecessor, std::chrono::milliseconds limit) {
  // A failed lock is not returned at once, because the two admissions that write nothing, by own
  // pid or by predecessor, do not need it.
  auto lock = lock_start(self_id, limit);
  const auto probe = probe_wrapper(self_id);
  if (probe.pid == own) return {true, {}};
  const std::string id(self_id);
  if (probe.status == WrapperStatus::Running) {
    // A predecessor counts only while it is running. Once it has ended, the probe says Stale and
    // this wrapper goes on to claim the file itself.
    if (predecessor && probe.pid == *predecessor) return {true, {}};
    return {false, "another wrapper of " + id + " runs (pid " + std::to_string(*probe.pid) +
                       "): this one (pid " + std::to_string(own) +
                       ") ends and leaves everything as it was"};
  }
  // From here on the file gets written, which needs the lock. Testing it after the probe lets a
  // running wrapper be named as the reason when there is one.
  if (!lock) {
    return {false, lock.error() + ": this wrapper (pid " + std::to_string(own) +
                       ") ends and leaves everything as it was"};
  }
  // No wrapper of the agent runs: this one is it, and the file says so to
  // the next start and to `live stop`.
  (void)common::atomic_write::atomic_write_string(psyche_wrapper_pid_file(self_id),
                                                  std::to_string(own));
  return {true, {}};
}

std::vector<std::string> self_ids_with_pid_file() {
  std::vector<std::string> ids;
  std::error_code ec;
  // Errors go to ec instead of being thrown: a missing status folder gives an empty list, and a
  // failure midway ends the walk with the ids found so far.
  for (fs::directory_iterator it(common::kezery::status_dir(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = platform::file_name_utf8(it->path());
    if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
        !name.ends_with(kSuffix)) {
      continue;
    }
    // The length test above keeps this subtraction above zero. For ".psyche-wrapper-fox.pid", 23
    // characters less 16 and 4 leaves the 3 of "fox".
    std::string id = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    if (common::id_validate::validate_id(id)) ids.push_back(std::move(id));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace live::wrapper_pid
