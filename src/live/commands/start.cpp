#include "live/commands/start.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <thread>
#include <vector>

#include "common/base/event_escape.hpp"
#include "common/base/output.hpp"
#include "common/base/text_file.hpp"
#include "common/base/time.hpp"
#include "common/base/utf8.hpp"
#include "common/home/atomic_write.hpp"
#include "common/home/kezery.hpp"
#include "common/home/perch_pid.hpp"
#include "common/home/perch_register.hpp"
#include "common/home/perches.hpp"
#include "common/msg/delivery.hpp"
#include "common/msg/drop_files.hpp"
#include "common/msg/event_line.hpp"
#include "common/msg/handoff.hpp"
#include "common/msg/spool.hpp"
#include "common/records/types.hpp"
#include "common/tracked/kezery_tracked.hpp"
#include "common/tracked/session_log.hpp"
#include "live/agents/agent_ids.hpp"
#include "live/agents/wrapper_pid_file.hpp"
#include "live/agents/wrapper_state_file.hpp"
#include "live/commands/signoff.hpp"
#include "live/commands/startable_id.hpp"
#include "live/context/context.hpp"
#include "live/context/signoff_routing.hpp"
#include "live/wrapper/launch.hpp"
#include "live/wrapper/log.hpp"
#include "live/wrapper/orphan.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/process_end.hpp"
#include "platform/spawn.hpp"

namespace live::start {

static_assert(2 * live::wrapper::kLogRotateBytes ==
              common::text_file::rule_of(common::text_file::FileKind::WrapperLog).max_bytes);

namespace {

namespace kz = common::kezery;

// The Psyche's perch record and `ready` in one folder.
bool put_in_service(const fs::path& perch, const std::string& psyche_id,
                    const std::string& self_id) {
  if (platform::fs::make_private_dirs(kz::inbox_dir_at(perch))) return false;
  auto info = common::types::InfoJson::create(
      psyche_id, std::string(common::perch_register::kListenMode), 0,
      common::perch_register::new_session_id(), common::types::PerchState::Psyche, std::nullopt,
      std::nullopt);
  // No listener yet: the wrapper's inner polls come and go.
  info.pid = common::types::PidValue::text(std::string(common::perch_pid::kBusyPid));
  info.parent_id = self_id;
  if (!common::perches::write_perch_record(kz::info_file_at(perch), info.to_json())) return false;
  return common::perches::mark_perch_ready(perch);
}

std::string two_digits(int n) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d", n);
  return text;
}

std::string session_name_for(std::string_view psyche_id, std::uint32_t gen) {
  const auto local =
      platform::clock::local_time(std::time(nullptr)).value_or(platform::clock::LocalTime{});
  return std::string(psyche_id) + "-" + std::to_string(gen) + "-" + two_digits(local.hour) + "-" +
         two_digits(local.minute);
}

}  // namespace

void emit_boot_trigger_after_spawn(const common::id_validate::AgentId& self_id,
                                   std::string_view psyche_id,
                                   const std::function<bool()>& give_up) {
  const auto status = live::context::read_psyche_status(self_id);
  const std::uint32_t gen = status ? status->generation : 1;
  if (auto sealed = common::session_log::seal_and_rotate(self_id, gen); !sealed) {
    common::output::warning("sessions log seal failed for " + std::string(self_id) + " gen " +
                            std::to_string(gen) + ": " + sealed.error().message() +
                            " (continuing)");
  }
  auto state = wrapper_state::read_session_uuid_with_retry(
      self_id, psyche_id, "boot", wrapper_state::kSessionAttempts, wrapper_state::kSessionInterval,
      give_up);
  if (!state) return;
  if (auto appended =
          common::session_log::append_session_entry(self_id, state->session_uuid, "boot");
      !appended) {
    common::output::warning("sessions log boot append failed for " + std::string(self_id) + ": " +
                            appended.error().message() + " (continuing)");
  }
  (void)common::kezery_tracked::bump_tracked_agent_info(self_id, "boot", {}, std::nullopt);
}

namespace {

// What the wrapper wrote to its log past `from`: a fresh generation's log
// starts empty, and the bound only keeps a forged one from costing the wait.
std::string log_since(const fs::path& log, std::uintmax_t from) {
  auto text = common::text_file::read_text_file(log, common::text_file::FileKind::WrapperLog);
  if (!text) return {};
  // What an earlier wrapper wrote, when the log could not be set aside.
  text->erase(0, std::min<std::uintmax_t>(from, text->size()));
  return std::move(*text);
}

// Only a stamped line of the wrapper's own ("[hh:mm:ss] " and the words
// alone, or the words and a cause) says so: the words inside what a run
// printed, or inside a message the log quotes, never start a line with a
// stamp. The text after the stamp of the first line that begins with
// `words`.
std::optional<std::string_view> stamped_line(std::string_view lines, std::string_view words) {
  for (const auto line : common::utf8::split_lines(lines)) {
    if (!line.starts_with('[')) continue;
    const auto stamp_end = line.find("] ");
    if (stamp_end == std::string_view::npos) continue;
    const auto text = line.substr(stamp_end + 2);
    if (text.starts_with(words)) return text;
  }
  return std::nullopt;
}

std::optional<std::string> failed_line(std::string_view lines) {
  const std::string_view failed = live::wrapper::kLaunchFailed;
  const auto line = stamped_line(lines, failed);
  if (!line) return std::nullopt;
  return std::string(line->substr(failed.size()));
}

bool answered_line(std::string_view lines) {
  const auto line = stamped_line(lines, live::wrapper::kLaunchAnswered);
  return line && *line == live::wrapper::kLaunchAnswered;
}

std::string ended_cause(std::string_view lines) {
  const std::string_view trimmed = common::utf8::trim_end(lines);
  const auto last = trimmed.rfind('\n');
  const std::string_view tail = last == std::string_view::npos ? trimmed : trimmed.substr(last + 1);
  return "the wrapper ended before its Psyche's session began" +
         (tail.empty() ? std::string() : "; its last words: " + std::string(tail));
}


}  // namespace

std::optional<std::string> launch_failure(const fs::path& log, std::uintmax_t from,
                                          bool wrapper_running) {
  const std::string lines = log_since(log, from);
  if (auto cause = failed_line(lines)) return cause;
  if (wrapper_running) return std::nullopt;
  return ended_cause(lines);
}

std::optional<std::string> wait_for_launch(const fs::path& log, std::uintmax_t from,
                                           const std::function<bool()>& wrapper_running,
                                           std::chrono::milliseconds limit,
                                           std::chrono::milliseconds interval) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Asked before the log is read: a wrapper that said why and then ended
    // is taken at its word.
    const bool running = wrapper_running();
    const std::string lines = log_since(log, from);
    if (auto cause = failed_line(lines)) return cause;
    if (answered_line(lines)) return std::nullopt;
    if (!running) return ended_cause(lines);
    if (std::chrono::steady_clock::now() >= until) {
      return "no answer to its launch within " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
    }
    std::this_thread::sleep_for(interval);
  }
}

namespace {

// The folders from `folder` up to `top` (not `top` itself) that are not
// there yet, the innermost first.
std::vector<fs::path> missing_folders(const fs::path& folder, const fs::path& top) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path at = folder; at != top && at.has_relative_path() && at != at.parent_path();
       at = at.parent_path()) {
    if (fs::exists(fs::symlink_status(at, ec))) break;
    missing.push_back(at);
  }
  return missing;
}

// What a start made of the Psyche's perch, so that a start that fails takes
// back what it made and leaves what was there before as it was.
struct MadeFolders {
  std::vector<fs::path> wrapper_side;
  std::vector<fs::path> inbox_side;
};

// A wrapper whose Psyche never launched is ended, and its Psyche's perch
// taken out of service, so that the agent is not left passing for a live one;
// the folders this start made go with it. A spool that took a message in the
// meantime stays, out of service, with the message.
void take_down(const common::id_validate::AgentId& self_id, const kz::PsychePerch& perch,
               const std::string& psyche_id, const MadeFolders& made) {
  (void)live::wrapper_pid::end_wrapper(self_id);
  for (const fs::path& side : {perch.wrapper_side, perch.inbox_side}) {
    common::perches::soft_stop_perch(side);
    // The inner poll, the Psyche's listener, outlives an ended wrapper.
    if (auto pid = common::types::get_pid_from_info(side)) {
      (void)live::signoff::end_perch_listener(*pid, psyche_id);
    }
  }
  const auto pending = common::spool::pending_count_if_present(psyche_id, kz::kezery_dir());
  const bool keep_inbox = !pending || pending->value_or(0) > 0;
  for (const auto* folders : {&made.wrapper_side, &made.inbox_side}) {
    if (folders->empty() || (folders == &made.inbox_side && keep_inbox)) continue;
    std::error_code ec;
    fs::remove_all(folders->front(), ec);
    // Above it only what stands empty.
    for (auto at = folders->begin() + 1; at != folders->end(); ++at) fs::remove(*at, ec);
  }
  common::perches::note_perch_change();
}

}  // namespace

void relocate_log_file(const fs::path& src, const fs::path& dst_dir, std::string_view file_name) {
  std::error_code ec;
  const auto size = fs::file_size(src, ec);
  if (ec || size == 0) return;
  fs::create_directories(dst_dir, ec);
  if (platform::fs::copy_file_over(src, dst_dir / platform::path_from_utf8(file_name))) return;
  fs::resize_file(src, 0, ec);
}

std::string latent_signoff_event(std::string_view self_id, std::string_view written_at,
                                 std::string_view cleared_from, std::string_view body) {
  return common::event_line::element(
      common::event_line::latent_signoff_open(self_id, written_at, cleared_from),
      common::event_escape::event_body_escape(body));
}

namespace {

// Hands one signoff file over as a latent signoff and removes it; false when
// it is not there, or could not be read or delivered.
bool hand_over_signoff(std::string_view self_id, const fs::path& drop) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(drop, ec))) return false;
  auto body = common::drop_files::read_drop_body(drop);
  if (!body) return false;
  const auto written = fs::last_write_time(drop, ec);
  std::int64_t written_unix = common::time::now_unix();
  if (!ec) {
    written_unix = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::file_clock::to_sys(written).time_since_epoch())
                       .count();
  }
  const auto event = latent_signoff_event(self_id, common::time::format_local_rfc3339(written_unix),
                                          kz::to_forward_slash(drop), *body);
  const auto sent = common::delivery::deliver(std::string(self_id) + "-psyche", self_id, event);
  if (sent == common::delivery::Outcome::Lost) return false;
  fs::remove(drop, ec);
  return true;
}

}  // namespace

bool drain_stale_signoff_file(std::string_view self_id) {
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  if (ec) return false;
  const auto drop_file = common::drop_files::project_drop_file(here, self_id, "signoff");
  if (!drop_file) return false;
  // A signoff that a wrapper took aside and whose final turn did not end
  // well comes first: it was written before the one in the drop's place.
  const bool taken = hand_over_signoff(self_id, common::drop_files::taken_drop_file(*drop_file));
  const bool waiting = hand_over_signoff(self_id, *drop_file);
  return taken || waiting;
}

common::Result<StartOutcome, std::string> start_live_agent(std::string_view id,
                                                           std::uint64_t period) {
  const std::string self_id(id);
  StartOutcome outcome;
  outcome.psyche_id = self_id + "-psyche";
  // The id is checked once, here; the steps of the start take it as checked.
  const auto checked = live::startable_id::startable(self_id);
  if (!checked) return common::err("INVALID_ID:" + self_id);
  // Held through the pid file's write: a start beside this one waits and
  // then finds this one's wrapper running.
  auto lock = live::wrapper_pid::lock_start(self_id);
  if (!lock) return common::err(std::move(lock.error()));
  if (auto probe = live::wrapper_pid::probe_wrapper(self_id);
      probe.status == live::wrapper_pid::WrapperStatus::Running && probe.pid) {
    return common::err("ALREADY_LIVE:" + self_id + " (wrapper pid " + std::to_string(*probe.pid) +
                       ")");
  }
  auto exe = platform::current_executable();
  if (!exe) return common::err(std::string("the wrapper could not be started: no executable path"));
  // Final words that an earlier signoff could not store go in before the
  // new Psyche reads its context.
  (void)live::signoff::route_kept_signoff_words(*checked);

  // The seal that follows the start names the generation now starting.
  const auto previous = live::context::read_psyche_status(*checked);
  outcome.gen = previous ? previous->generation + 1 : 1;
  outcome.session_name = session_name_for(outcome.psyche_id, outcome.gen);
  live::context::write_psyche_status(
      *checked, {outcome.gen, outcome.session_name, common::time::now_local_rfc3339()});

  // The boot row must carry the new wrapper's session, never the last one's.
  std::error_code ec;
  fs::remove(wrapper_state::wrapper_state_path(outcome.psyche_id), ec);
  fs::remove(wrapper_state::read_only_wrapper_state_path(self_id, outcome.psyche_id), ec);

  const auto perch = kz::psyche_perch(self_id, outcome.psyche_id);
  const MadeFolders made{missing_folders(perch.wrapper_side, kz::kezery_dir()),
                         missing_folders(perch.inbox_side, kz::kezery_dir())};
  if (!put_in_service(perch.wrapper_side, outcome.psyche_id, self_id) ||
      !put_in_service(perch.inbox_side, outcome.psyche_id, self_id)) {
    return common::err("NO_PERCH:" + outcome.psyche_id + " could not be put in service");
  }

  // Each generation's wrapper log starts empty; the last one's is kept aside.
  const auto log = live::wrapper::wrapper_log_path(self_id);
  relocate_log_file(log, log.parent_path() / "previous", platform::file_name_utf8(log));
  std::error_code size_ec;
  const std::uintmax_t log_start = [&] {
    const auto size = fs::file_size(log, size_ec);
    return size_ec ? std::uintmax_t{0} : size;
  }();

  platform::SpawnRequest request;
  request.program = platform::path_utf8(*exe);
  request.args = {
      "_psyche-wrapper",   "--", self_id, std::to_string(period), std::to_string(outcome.gen),
      outcome.session_name};
  // A cold start, whatever the caller's environment says.
  request.env = {{common::handoff::WRAPPER_HANDOFF_ENV, std::nullopt},
                 {common::handoff::UNDER_WRAPPER_ENV, std::nullopt},
                 {live::wrapper_pid::PREDECESSOR_ENV, std::nullopt}};
  auto started = platform::start_detached(request);
  if (!started) {
    common::perches::soft_stop_perch(perch.wrapper_side);
    common::perches::soft_stop_perch(perch.inbox_side);
    return common::err("the wrapper could not be started: " + started.error().message());
  }
  outcome.wrapper_pid = *started;
  if (auto w = common::atomic_write::atomic_write_string(
          live::wrapper_pid::psyche_wrapper_pid_file(self_id), std::to_string(*started));
      !w) {
    common::output::warning("the wrapper pid file could not be written: " + w.error().message());
  }
  // The wrapper waits for this lock before it looks at the pid file, and
  // the wait for its first session below needs it running.
  lock->release();
  if (live::wrapper::self_is_alive(self_id)) {
    // A perch registered by `kez setup` (outside Claude Code) is a
    // listener's; from here on it is the Self of a live agent, and listed as
    // one.
    common::perch_pid::mark_listener_live(kz::info_file(self_id));
  } else {
    common::output::warning(self_id +
                            " has no perch in service: its Psyche ends once its wrapper "
                            "finds Self gone");
  }
  const auto running = [&] {
    return live::wrapper_pid::probe_wrapper(self_id).status ==
           live::wrapper_pid::WrapperStatus::Running;
  };
  if (auto failed =
          wait_for_launch(log, log_start, running, kLaunchWait, wrapper_state::kSessionInterval)) {
    take_down(*checked, perch, outcome.psyche_id, made);
    return common::err("PSYCHE_NOT_LAUNCHED:" + self_id + " (" + *failed + "; see " +
                       platform::path_utf8(log) + ")");
  }
  // The launch answered with its session, which the wrapper published first.
  emit_boot_trigger_after_spawn(*checked, outcome.psyche_id, [&] { return !running(); });
  live::agent_ids::bump(live::agent_ids::AGENT_IDS_PATH, self_id,
                        live::agent_ids::BumpEvent::Start);
  outcome.latent_signoff = drain_stale_signoff_file(self_id);
  return outcome;
}

int start_and_report(std::string_view id, std::uint64_t period) {
  auto done = start_live_agent(id, period);
  if (!done) {
    std::string line = done.error() + "\n";
    std::fputs(line.c_str(), stderr);
    return 1;
  }
  common::output::kez_status("\u2713", "LIVE:" + std::string(id) + " (gen " +
                                           std::to_string(done->gen) + ", wrapper pid " +
                                           std::to_string(done->wrapper_pid) + ")");
  return 0;
}

int run_live_start(const cli::live_cmd::Start& command) {
  return start_and_report(command.id, command.period.value_or(0));
}

}  // namespace live::start
