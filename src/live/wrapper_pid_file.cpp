/*
 * Finds, checks and ends an agent's wrapper by the pid file in the status folder. A pid alone
 * proves little, since the system may have given it to another process, so probing and ending both
 * take hold of the process and compare its command with the agent's id. Probing leaves the file as
 * it is, while ending removes it for a stale or ended wrapper.
 */
#include "live/wrapper_pid_file.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "cli.hpp"
#include "common/base/id_validate.hpp"
#include "common/base/utf8.hpp"
#include "common/home/kezery.hpp"
#include "common/tracked/tracked.hpp"
#include "live/own_process.hpp"

namespace live::wrapper_pid {

namespace {

constexpr std::string_view kPrefix = ".psyche-wrapper-";
constexpr std::string_view kSuffix = ".pid";

// Removes the pid file when it still names `pid`: a hand-off may have just
// written its successor's pid there.
void remove_if_still(std::string_view self_id, platform::Pid pid) {
  // The file is read anew because ending a process takes time: if it named 100 before and names
  // 200 now, it stays. A failed removal is ignored.
  if (read_wrapper_pid(self_id) != pid) return;
  std::error_code ec;
  fs::remove(psyche_wrapper_pid_file(self_id), ec);
}

}  // namespace

std::optional<std::string> self_of_psyche(std::string_view psyche_id) {
  // The bare suffix is refused as well, since no id would be left in front of it.
  if (psyche_id.size() <= PSYCHE_SUFFIX.size() || !psyche_id.ends_with(PSYCHE_SUFFIX)) {
    return std::nullopt;
  }
  std::string self(psyche_id.substr(0, psyche_id.size() - PSYCHE_SUFFIX.size()));
  if (!common::id_validate::validate_id(self)) return std::nullopt;
  return self;
}

// The id "alpha" gives ".psyche-wrapper-alpha.pid"; self_ids_with_pid_file takes such names apart
// again.
fs::path psyche_wrapper_pid_file(std::string_view self_id) {
  return common::kezery::status_dir() /
         (std::string(kPrefix) + std::string(self_id) + std::string(kSuffix));
}

std::optional<platform::Pid> read_wrapper_pid(std::string_view self_id) {
  auto bytes = common::tracked::read_file_bytes(psyche_wrapper_pid_file(self_id));
  if (!bytes) return std::nullopt;
  const std::string_view text = common::utf8::trim(*bytes);
  platform::Pid pid = 0;
  const auto* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, pid);
  // Only a whole positive decimal number counts: "12a" stops before the end, "-5" fails the digit
  // test, "0" names no process, and a number too large for the type sets ec.
  if (text.empty() || ec != std::errc() || at != end || pid == 0 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return pid;
}

bool is_psyche_wrapper(const platform::ProcessImage& image, std::string_view self_id) {
  const auto command = own_process::own_command(image);
  const auto* wrapper = command ? std::get_if<cli::cmd::PsycheWrapper>(&*command) : nullptr;
  return wrapper && wrapper->self_id == self_id;
}

WrapperProbe probe_wrapper(std::string_view self_id) {
  WrapperProbe probe;
  probe.pid = read_wrapper_pid(self_id);
  if (!probe.pid) return probe;
  auto held = platform::HeldProcess::hold(*probe.pid);
  auto image = held ? held->image() : std::nullopt;
  // Stale covers a process that is gone, one whose image cannot be read, and one running something
  // else or serving another agent.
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
  // The end goes through the held process just checked, not through the pid. One that outlasts the
  // grace keeps its file, so a later call can still find it.
  if (!held->end(grace)) return {EndOutcome::StillRunning, pid};
  remove_if_still(self_id, *pid);
  return {EndOutcome::Ended, pid};
}

std::vector<std::string> self_ids_with_pid_file() {
  std::vector<std::string> ids;
  std::error_code ec;
  // A folder that cannot be opened gives an empty list; an error on the way ends the walk with the
  // ids found so far.
  for (fs::directory_iterator it(common::kezery::status_dir(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Prefix and suffix take 16 and 4 characters, so a name of 20 or fewer holds no id.
    if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
        !name.ends_with(kSuffix)) {
      continue;
    }
    std::string id = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    if (common::id_validate::validate_id(id)) ids.push_back(std::move(id));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace live::wrapper_pid
