#include "live/wrapper/orphan.hpp"

#include <thread>

#include "common/base/id_validate.hpp"
#include "common/base/time.hpp"
#include "common/base/utf8.hpp"
#include "common/home/kezery.hpp"
#include "common/msg/delivery.hpp"
#include "common/msg/event_line.hpp"
#include "common/msg/spool.hpp"
#include "common/records/git.hpp"
#include "common/records/types.hpp"
#include "common/tracked/tracked.hpp"
#include "live/events/signoff_event.hpp"
#include "live/wrapper/control.hpp"
#include "live/wrapper/final_turn.hpp"
#include "live/wrapper/hold_point.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"

namespace live::wrapper {

namespace {

// Messages still waiting in the Psyche's spool, such as the signoff that
// `live signoff` sent just before it took Self's perch out of service.
std::size_t pending_messages(const std::string& psyche_id) {
  const auto kezery = common::kezery::kezery_dir();
  if (!common::tracked::path_exists(kezery / psyche_id / "spool.db")) return 0;
  auto rows = common::spool::peek_all(psyche_id, kezery);
  return rows ? rows->size() : 0;
}

// The id of the newest row of the Psyche's spool, pending or not; 0 when it
// has none or cannot tell.
std::int64_t newest_row(const std::string& psyche_id) {
  auto newest = common::spool::newest_row_id_if_present(psyche_id, common::kezery::kezery_dir());
  return newest && *newest ? **newest : 0;
}

// The rows the orphan path itself put into the Psyche's spool, and nothing
// else: the briefs that its own echo commune delivered while it ran (rows
// after `before_echo` up to `after_echo`, from no sender or the Psyche's own
// id, each an echo-commune event) and the signoff `event` it delivered after that. Both are
// taken, so that no later generation finds them; the briefs are given back
// for the final turn. Whatever else came meanwhile, from whomever and however
// it is shaped, stays for the next wrapper and its sender gets an answer.
std::vector<std::string> take_orphan_rows(const WrapperState& state, std::int64_t before_echo,
                                          std::int64_t after_echo, const std::string& event) {
  const auto kezery = common::kezery::kezery_dir();
  if (!common::tracked::path_exists(kezery / state.psyche_id / "spool.db")) return {};
  std::vector<std::string> briefs;
  auto taken = common::spool::drain_picked(
      state.psyche_id, kezery, [&](const std::vector<common::spool::SpoolRow>& pending) {
        std::vector<std::size_t> picked;
        for (std::size_t i = 0; i < pending.size(); ++i) {
          const auto& row = pending[i];
          const bool own = row.from_id.empty() || row.from_id == state.psyche_id;
          if (!own || row.id <= before_echo) continue;
          const bool brief = row.id <= after_echo && common::event_line::begins_as_type_any_case(
                                                         common::utf8::trim(row.body),
                                                         common::event_line::kEchoCommuneType);
          const bool signoff = row.id > after_echo && row.body == event;
          if (brief || signoff) picked.push_back(i);
        }
        return picked;
      });
  if (!taken) return {};
  for (const auto& row : *taken) {
    if (row.body != event) briefs.push_back(row.body);
  }
  return briefs;
}

void run_last_echo_commune(const WrapperState& state) {
  auto uuid = read_self_session_uuid_from_info(state.self_id);
  if (!uuid) {
    state.log("[ECHO-FIRE] orphan-path: no Self info.json.session_id; skipping echo-commune");
    return;
  }
  // The record is only a file: what it names becomes an argument of the run.
  if (!common::id_validate::is_uuid_shape(*uuid)) {
    state.log(
        "[ECHO-FIRE] orphan-path: Self's info.json.session_id is not a uuid; skipping "
        "echo-commune");
    return;
  }
  state.log("[ECHO-FIRE] orphan-path: spawning _echo-commune --force (limit " +
            std::to_string(state.orphan_fire_limit.count()) + " ms)");
  const auto outcome =
      dispatch_orphan_fire(state.exe, build_orphan_fire_args(*uuid, state.self_id, state.psyche_id),
                           state.orphan_fire_limit);
  switch (outcome.kind) {
    case DispatchOutcome::Kind::Captured:
      state.log("[ECHO-FIRE] orphan-path: exit=" + std::to_string(outcome.exit_code) +
                " stdout_bytes=" + std::to_string(outcome.stdout_bytes) +
                " stderr_bytes=" + std::to_string(outcome.stderr_bytes));
      break;
    case DispatchOutcome::Kind::SpawnFailed:
      state.log("[ECHO-FIRE] orphan-path: spawn FAILED: " + outcome.error);
      break;
    case DispatchOutcome::Kind::TimedOut:
      state.log("[ECHO-FIRE] orphan-path: timed out after " +
                std::to_string(state.orphan_fire_limit.count()) + " ms; ended it");
      break;
  }
}

}  // namespace

bool self_is_alive(std::string_view self_id) {
  const auto perch = common::kezery::perch_dir(self_id);
  if (!common::tracked::path_exists(common::kezery::ready_file_at(perch))) return false;
  if (auto parent = common::types::get_parent_pid_from_info(perch)) {
    return platform::is_process_alive(*parent);
  }
  if (auto pid = common::types::get_pid_from_info(perch)) return platform::is_process_alive(*pid);
  return true;
}

std::vector<std::string> build_orphan_fire_args(std::string_view uuid, std::string_view self_id,
                                                std::string_view psyche_id) {
  return {"_echo-commune",       "--force", "--", std::string(uuid), std::string(self_id),
          std::string(psyche_id)};
}

DispatchOutcome dispatch_orphan_fire(const std::filesystem::path& exe,
                                     const std::vector<std::string>& args,
                                     std::chrono::milliseconds limit) {
  platform::SpawnRequest request;
  request.program = platform::path_utf8(exe);
  request.args = args;
  request.standalone = true;
  request.time_limit = limit;
  DispatchOutcome outcome;
  auto run = platform::run_captured(request);
  if (!run) {
    outcome.error = run.error().message();
    return outcome;
  }
  outcome.kind = run->timed_out ? DispatchOutcome::Kind::TimedOut : DispatchOutcome::Kind::Captured;
  outcome.exit_code = run->status.code();
  outcome.stdout_bytes = run->out.size();
  outcome.stderr_bytes = run->err.size();
  return outcome;
}

bool check_orphan(const WrapperState& state) {
  if (self_is_alive(state.self_id)) return false;
  if (auto waiting = pending_messages(state.psyche_id); waiting > 0) {
    state.log("Self parent session is gone, but " + std::to_string(waiting) +
              " message(s) wait for the Psyche; handling them first");
    return false;
  }
  const std::int64_t before_echo = newest_row(state.psyche_id);
  run_last_echo_commune(state);
  hold_point(state, kHoldOrphanEcho);
  const std::int64_t after_echo = newest_row(state.psyche_id);
  state.log(
      "Self parent session is gone (orphan detected via parent_pid), entering grace period "
      "before INIT_SIGNOFF");
  std::this_thread::sleep_for(state.orphan_grace);
  if (self_is_alive(state.self_id)) {
    state.log("Self parent recovered during grace period, continuing normally");
    return false;
  }
  state.log("Self parent confirmed gone after grace period, delivering INIT_SIGNOFF");
  const std::string event = live::signoff::compose_init_signoff_payload(
      state.self_id, common::time::now_local_rfc3339(),
      common::git::stamp(common::git::kUnhurriedQueryLimit), std::nullopt);
  if (!common::tracked::path_exists(common::kezery::ready_file_at(
          common::kezery::psyche_perch(state.self_id, state.psyche_id).wrapper_side))) {
    // The Psyche is out of service: nobody is left to take a last turn.
    return true;
  }
  try {
    common::delivery::deliver_body_anonymous(state.psyche_id, event);
  } catch (...) {
    // The final turn below gets the event all the same.
  }
  // No poll will run again to hand the Psyche what waits in its inbox: the
  // final turn gets the brief and the event here, and they are taken from
  // the spool so that no later generation finds them.
  hold_point(state, kHoldOrphanFinal);
  const auto briefs = take_orphan_rows(state, before_echo, after_echo, event);
  state.log("orphan-path: final turn with " + std::to_string(briefs.size()) +
            " echo-commune brief(s)");
  (void)final_session(state, event, briefs);
  return true;
}

}  // namespace live::wrapper
