/*
 * Takes agents out of service, one by id or all that are found. Both ways go through stop_agent,
 * which soft-stops the perches of Self and its Psyche, then ends the wrapper, then the Psyche's
 * listener. With --all the ids are gathered in full before the first stop, from ready perches and
 * running wrappers.
 */
#include "live/commands/stop.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "common/base/id_validate.hpp"
#include "common/base/output.hpp"
#include "common/home/kezery.hpp"
#include "common/home/perches.hpp"
#include "common/records/types.hpp"
#include "live/agents/wrapper_pid_file.hpp"
#include "live/commands/signoff.hpp"

namespace live::stop {

namespace {

namespace fs = std::filesystem;
namespace wp = live::wrapper_pid;
using common::types::PerchState;

int fail(const std::string& text, int status) {
  const std::string line = text + "\n";
  std::fputs(line.c_str(), stderr);
  return status;
}

// A lookup that fails counts as not ready instead of throwing.
bool holds_ready(const common::perches::PerchEntry& entry) {
  std::error_code ec;
  return fs::exists(common::kezery::ready_file_at(entry.path), ec);
}

// The agents that are in service now.
std::vector<std::string> agents_in_service() {
  std::vector<std::string> ids;
  for (const auto& entry : common::perches::enumerate_perches()) {
    if (common::kezery::is_worker_perch(entry.name) || !holds_ready(entry)) continue;
    if (entry.info.state == PerchState::Live) {
      ids.push_back(entry.name);
    } else if (auto self = wp::self_of_psyche(entry.name)) {
      ids.push_back(std::move(*self));
    }
  }
  // Adds agents whose perches are out of service while their wrapper still runs.
  for (auto& id : wp::self_ids_with_pid_file()) {
    if (wp::probe_wrapper(id).status == wp::WrapperStatus::Running) ids.push_back(std::move(id));
  }
  // One agent can be found up to three times, by its own perch, its Psyche's and its wrapper;
  // unique drops only neighbours, so the sort must come first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::string pid_text(const std::optional<platform::Pid>& pid) {
  return pid ? std::to_string(*pid) : std::string("?");
}

}  // namespace

int stop_agent(std::string_view self_id) {
  const std::string psyche_id = std::string(self_id) + std::string(wp::PSYCHE_SUFFIX);
  // These entries are read before anything is stopped, so the listener's pid below is the one
  // recorded before the soft stop.
  std::vector<common::perches::PerchEntry> perches;
  for (auto& entry : common::perches::enumerate_perches()) {
    if (entry.name == self_id || entry.name == psyche_id) perches.push_back(std::move(entry));
  }
  for (const auto& entry : perches) {
    common::perches::soft_stop_perch(entry.path);
    common::output::kez_status("\u2716", "STOPPED:" + entry.name);
  }

  int status = 0;
  const auto ended = wp::end_wrapper(self_id);
  switch (ended.outcome) {
    case wp::EndOutcome::NoWrapper: break;
    case wp::EndOutcome::Ended:
      common::output::kez_status(
          "\u2716", "WRAPPER_ENDED:" + std::string(self_id) + " (pid " + pid_text(ended.pid) + ")");
      break;
    // A stale pid file leaves the status at 0, and also counts as something found in the check at
    // the end.
    case wp::EndOutcome::Stale:
      common::output::warning("the wrapper pid file of " + std::string(self_id) + " named pid " +
                              pid_text(ended.pid) +
                              ", which is not its wrapper: nothing ended, the file removed");
      break;
    // The status becomes 1, but the listener is still dealt with below.
    case wp::EndOutcome::StillRunning:
      common::output::warning("the wrapper of " + std::string(self_id) + " (pid " +
                              pid_text(ended.pid) + ") did not end");
      status = 1;
      break;
  }

  // The Psyche's listener is the wrapper's inner poll, which outlives an
  // ended wrapper; it is ended only when its record still names it.
  for (const auto& entry : perches) {
    if (entry.name != psyche_id) continue;
    // A pid that is not a number, as between two inner polls, is passed over.
    if (auto pid = entry.info.pid.as_number())
      (void)live::signoff::end_perch_listener(*pid, psyche_id);
  }

  if (perches.empty() && ended.outcome == wp::EndOutcome::NoWrapper) {
    return fail("NO_PERCH:" + std::string(self_id) + " has no perch", 1);
  }
  return status;
}

int run_live_stop(const cli::live_cmd::Stop& command) {
  // Equal means both or neither was given; past this check, no --all implies that an id is there.
  if (command.all == command.id.has_value()) {
    return fail("error: live stop takes either an id or --all", 2);
  }
  if (!command.all) {
    if (!common::id_validate::accept_id(*command.id)) return 1;
    return stop_agent(*command.id);
  }
  int status = 0;
  // One failure does not keep the others from being stopped: results 0, 1, 0 give 1. With no agent
  // in service the status is 0.
  for (const auto& id : agents_in_service()) status = std::max(status, stop_agent(id));
  return status;
}

}  // namespace live::stop
