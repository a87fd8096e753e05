#include "kez/poll_loop.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "common/base/env.hpp"
#include "common/base/output.hpp"
#include "common/home/kezery.hpp"
#include "common/home/perch_pid.hpp"
#include "common/home/perch_register.hpp"
#include "common/home/perches.hpp"
#include "common/msg/alarms.hpp"
#include "common/msg/delivery.hpp"
#include "common/msg/drop_files.hpp"
#include "common/msg/event_line.hpp"
#include "common/msg/frame.hpp"
#include "common/msg/handoff.hpp"
#include "common/msg/listener.hpp"
#include "common/msg/registry.hpp"
#include "common/msg/spool.hpp"
#include "kez/poll_support.hpp"
#include "kez/setup.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"

namespace kez::poll {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// One run of the listener: its perch, its flags and what it has printed.
class Listen {
 public:
  Listen(const cli::cmd::Poll& command, common::listener::PerchListener listener)
      : command_(command), listener_(std::move(listener)) {}

  int run();

 private:
  // What became of one delivered text.
  enum class Shown {
    Printed,  // or dropped on purpose (a foreign working-perch notice)
    Kept,     // standard output is gone: back in the spool for later
    Lost,     // standard output is gone, and so is the spool
  };
  // Prints one delivered text. When standard output is gone the text goes
  // back into the spool: the spool row `row` pending again, or a new row for
  // a frame.
  Shown show(std::string_view from, std::string_view body,
             std::optional<std::int64_t> row = std::nullopt);
  bool fire_alarms();
  void announce_drop_files();
  bool drain_spool();
  bool done() const { return command_.once && printed_ > 0; }
  bool taken_over();

  const cli::cmd::Poll& command_;
  common::listener::PerchListener listener_;
  fs::path kezery_ = common::kezery::kezery_dir();
  fs::path alarm_file_ = common::alarms::alarm_list_path(command_.id);
  common::alarms::AlarmList alarms_;
  std::optional<fs::file_time_type> alarm_mtime_;
  bool alarms_loaded_ = false;
  poll_support::EmittedSet emitted_;
  std::size_t printed_ = 0;  // event lines printed so far
  bool broken_ = false;
  // The perch-change signal as it read when the registry was last asked
  // whether another listener took over, and the passes since.
  std::optional<std::string> perch_signal_;
  std::uint32_t passes_unasked_ = 0;
  static constexpr std::uint32_t kPassesBetweenAsks = 20;
};

bool Listen::taken_over() {
  // A Psyche's listener belongs to its wrapper, which has hand-offs of its
  // own; only the listeners that agents start end on a takeover.
  if (command_.psyche) return false;
  // A newer listener writes its pid into the perch record, which moves the
  // signal: the registry is asked then, and otherwise only every so many
  // passes, for a newer listener that found no record to write to or a
  // registry that was busy when last asked.
  auto signal = common::perches::perch_change_signal();
  if (signal && signal == perch_signal_ && ++passes_unasked_ < kPassesBetweenAsks) return false;
  perch_signal_ = std::move(signal);
  passes_unasked_ = 0;
  return listener_.replaced();
}

Listen::Shown Listen::show(std::string_view from, std::string_view body,
                           std::optional<std::int64_t> row) {
  auto line = common::event_line::assemble_event_line(command_.id, from, body);
  if (!line) return Shown::Printed;
  std::ostringstream lines;
  common::event_line::emit_event_line(lines, *line, command_.psyche);
  if (!common::output::write_stdout(lines.str())) {
    // Nobody reads our output any more: keep the message for the next
    // listener or a hook instead of losing it.
    broken_ = true;
    const bool kept = row ? common::spool::mark_undelivered(command_.id, {*row}, kezery_).ok()
                          : common::spool::spool_message(command_.id, from, body, kezery_).ok();
    return kept ? Shown::Kept : Shown::Lost;
  }
  ++printed_;
  return Shown::Printed;
}

bool Listen::fire_alarms() {
  auto loaded_mtime = [&] {
    std::error_code ec;
    auto t = fs::last_write_time(alarm_file_, ec);
    return ec ? std::optional<fs::file_time_type>{} : std::optional{t};
  }();
  // The list is read again only when the file changed since the last look.
  if (!alarms_loaded_ || loaded_mtime != alarm_mtime_) {
    auto loaded = common::alarms::load_with_mtime(alarm_file_);
    alarms_ = std::move(loaded.alarms);
    alarm_mtime_ = loaded.mtime;
    alarms_loaded_ = true;
  }
  if (alarms_.empty()) return false;
  bool any = false;
  common::alarms::drain_due_into_cache(
      alarms_, command_.id, alarm_file_,
      [&](const std::string& target, const std::string& sender,
          const std::string& body) -> common::Status<std::string> {
        auto s = common::spool::spool_message(target, sender, body, kezery_);
        if (!s) return common::err(s.error().message);
        any = true;
        return common::Unit{};
      });
  if (any) {
    std::error_code ec;
    auto t = fs::last_write_time(alarm_file_, ec);
    alarm_mtime_ = ec ? std::optional<fs::file_time_type>{} : std::optional{t};
  }
  return any;
}

void Listen::announce_drop_files() {
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  if (ec) return;
  auto fresh =
      poll_support::dedupe_drops(emitted_, common::drop_files::scan_drop_files(here, command_.id));
  for (const auto& drop : fresh) {
    common::delivery::deliver_body(
        command_.id + "-psyche", command_.id,
        common::event_line::compose_file_drop_event(drop.kind, drop.path, command_.id));
  }
}

bool Listen::drain_spool() {
  if (!fs::exists(kezery_ / command_.id / "spool.db")) return true;
  // One row at a time, each marked delivered as it is taken: a listener that
  // ends (after one line under --once) or dies leaves the rest pending
  // instead of taken and never printed. Each take reads only its own row, so
  // a long queue costs one row's work per row. The oldest row that can be
  // read comes first, so that a row no reader can take holds nothing back.
  while (!done() && !platform::signals::stop_requested()) {
    auto row = common::spool::drain_first(command_.id, kezery_);
    if (!row || !*row) break;
    if (show((*row)->from_id, (*row)->body, (*row)->id) != Shown::Printed) return false;
  }
  return true;
}

int Listen::run() {
  // The pulse ends the run after this long without a delivery.
  const bool pulsing = command_.pulse_interval.has_value();
  const auto interval = std::chrono::seconds(command_.pulse_interval.value_or(0));
  auto pulse_at = Clock::now() + interval;
  // In stream mode every delivery starts the pulse interval again.
  auto delivered = [&](std::size_t before) {
    if (printed_ > before && pulsing) pulse_at = Clock::now() + interval;
  };
  bool spooled_check = true;
  const fs::path marker = kezery_ / command_.id / ".has-messages";
  poll_support::MarkerWatch marker_watch;
  while (!platform::signals::stop_requested()) {
    if (taken_over()) {
      common::output::kez_status("\u2716", "REPLACED:" + command_.id + " (a newer listener of " +
                                               command_.id + " took over)");
      return kReplacedExitCode;
    }
    if (fire_alarms()) spooled_check = true;
    if (command_.live) announce_drop_files();
    // The spool is read at the first pass, after alarms fired into it, and
    // whenever a sender touched the marker since the last look. The marker
    // stays where it is: only a soft stop of the perch removes it.
    const auto marker_time = [&] {
      std::error_code ec;
      auto t = fs::last_write_time(marker, ec);
      return ec ? std::optional<fs::file_time_type>{} : std::optional{t};
    }();
    if (spooled_check || marker_watch.look_due(marker_time)) {
      marker_watch.looked(marker_time, fs::file_time_type::clock::now());
      spooled_check = false;
      std::size_t before = printed_;
      if (!drain_spool()) break;
      delivered(before);
    }
    if (done()) break;

    auto deadline = poll_support::compute_loop_deadline(
        command_.timeout, common::alarms::next_pulse_epoch(alarms_));
    if (pulsing) deadline = std::min(deadline, pulse_at);
    if (auto frame = listener_.accept_frame_until(deadline)) {
      auto message = common::frame::parse_frame_payload(frame->payload());
      std::size_t before = printed_;
      const Shown shown = show(message.from, message.body);
      // The sender learns that the frame was taken only now that it is
      // printed or stored; otherwise the reset tells it to spool it itself.
      if (shown != Shown::Lost) frame->taken();
      if (shown != Shown::Printed) break;
      delivered(before);
      if (done()) break;
    }
    if (pulsing && Clock::now() >= pulse_at) {
      if (!common::output::write_stdout("PULSE_TRIGGER " + command_.id + "\n")) broken_ = true;
      break;
    }
  }
  return broken_ ? 1 : 0;
}

std::string version_line(std::string_view id) {
  return "READY:" + std::string(id) + " (zut v" + std::string(cli::kVersion) + ")";
}

}  // namespace

int run_poll(const cli::cmd::Poll& command) {
  // Mostly done by main already; it must come before everything below.
  platform::signals::install_stop_handlers();
  if (!setup::check_id_and_mode(command.id, command.mode)) return 1;
  if (command.timeout == 0) {
    // Every wait would end at once, and the loop would spin a core.
    std::fputs("error: --timeout must be at least 1 millisecond\n", stderr);
    return 1;
  }
  platform::signals::ignore_broken_pipe();
  // Asked to stop before anything was registered: nothing to undo.
  if (platform::signals::stop_requested()) return 0;

  if (auto newer = common::handoff::handoff_available()) {
    if (common::env::text(common::handoff::UNDER_WRAPPER_ENV) == "1") {
      // The wrapper hands itself off and starts this listener again there.
      std::fprintf(stderr, "HANDOFF_DEFER:%s\n", command.id.c_str());
      return common::handoff::HANDOFF_DEFER_EXIT_CODE;
    }
    // The successor registers, listens and ends as this poll would have.
    auto child = common::handoff::spawn_and_wait_inherit_stdio(
        *newer, poll_support::argv_rewrite(command), {{common::handoff::HANDOFF_CHILD_ENV, "1"}});
    if (child) {
      if (child->success()) return 0;
      // Our stop, passed on, may have ended the successor before it could
      // take it in: it had done nothing then.
      const bool stopped = platform::signals::stop_requested() &&
                           child->kind == platform::ExitStatus::Kind::Terminated &&
                           child->value == platform::signals::stop_request_kind();
      return stopped ? 0 : 1;
    }
    common::output::warning("hand-off to " + platform::path_utf8(*newer) +
                            " failed: " + child.error() + "; listening here");
  }
  if (platform::signals::stop_requested()) return 0;

  if (command.setup) {
    auto state = command.psyche ? common::types::PerchState::Psyche
                 : command.live ? common::types::PerchState::Live
                                : common::types::PerchState::Listener;
    std::optional<std::string> cwd;
    std::error_code ec;
    if (command.live) cwd = platform::path_utf8(fs::current_path(ec));
    if (auto e = common::perch_register::register_perch(
            command.id, command.mode, common::types::PidValue::number(platform::current_pid()),
            command.session_id, state, cwd)) {
      std::fprintf(stderr, "error: %s\n", e->c_str());
      return 1;
    }
  }

  // A long registry log is folded back before this listener registers: the
  // syncs of the fold, and of the log's new start at the next commit (the
  // registration below), fall on this start and not on a sender that waits.
  const auto kezery = common::kezery::kezery_dir();
  const common::registry::Keeper registry(kezery);
  common::registry::fold_log_early(kezery);
  auto listener = common::listener::PerchListener::bind(
      command.id, std::chrono::milliseconds(std::min<std::uint64_t>(command.timeout, INT32_MAX)));
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().c_str());
    return 1;
  }
  // While this process listens, the record names it.
  common::perch_pid::set_record_pid(common::kezery::info_file(command.id), platform::current_pid());
  common::output::kez_status("\u2713", version_line(command.id));
  Listen listen(command, std::move(listener).value());
  return listen.run();
}

}  // namespace kez::poll
