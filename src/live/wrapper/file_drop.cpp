#include "live/wrapper/file_drop.hpp"

#include <system_error>

#include "common/base/time.hpp"
#include "common/home/kezery.hpp"
#include "common/msg/drop_files.hpp"
#include "common/records/git.hpp"
#include "live/events/signoff_event.hpp"
#include "live/wrapper/drop_consume.hpp"
#include "live/wrapper/drop_path.hpp"
#include "live/wrapper/drop_route.hpp"
#include "live/wrapper/final_turn.hpp"
#include "live/wrapper/hold_point.hpp"
#include "live/wrapper/prompt.hpp"
#include "live/wrapper/turn.hpp"
#include "platform/path_text.hpp"

namespace live::wrapper {

namespace fs = std::filesystem;

namespace {

// What came of a taken drop's turn.
struct Consumed {
  FileDropOutcome outcome = FileDropOutcome::Continue;
  bool done = false;  // its turn ran well and nothing of the taken file stays
};

// Routes a taken drop, gives it to the Psyche and removes it once its turn
// ran well; otherwise it stays aside for the next pass.
Consumed consume(WrapperState& state, const std::string& kind, const std::string& what,
                 const TakenDrop& taken) {
  hold_point(state, kHoldDropTaken);
  const std::string& body = taken.body;
  const std::string timestamp = common::time::format_timestamp();
  const auto stamp = common::git::stamp(common::git::kUnhurriedQueryLimit);

  if (kind == "commune") {
    route_commune_drop(state, body);
    const auto event = compose_commune_payload(timestamp, stamp, body);
    const auto turn = resume_session_with_exit(state, event);
    if (turn.exit_code == 0) {
      state.drop_retakes = 0;
      // What stays aside (written on through a handle held from before the
      // take) is taken up at a later pass, as a kept drop is, and before a
      // newer drop is moved aside over it.
      if (remove_consumed_drop(state, what, taken)) {
        state.drop_kept_at = state.iteration;
        return {FileDropOutcome::Continue, false};
      }
      return {FileDropOutcome::Continue, true};
    }
    state.log(std::string(kFileDropTag) + "retained " + what +
              " exit=" + std::to_string(turn.exit_code) + " (will retry on next consume)");
    state.drop_kept_at = state.iteration;
    return {FileDropOutcome::Continue, false};
  }

  // Self's last words reach the store whatever becomes of the final turn.
  route_signoff_drop(state, body);
  const auto event =
      live::signoff::compose_init_signoff_payload(state.self_id, timestamp, stamp, body);
  const auto final_run = final_session(state, event);
  if (final_run.started && final_run.exit_code == 0) {
    (void)remove_consumed_drop(state, what, taken);
    return {FileDropOutcome::BreakLoop, true};
  }
  state.log(std::string(kFileDropTag) + "retained " + what +
            " exit=" + std::to_string(final_run.exit_code) +
            " (the final turn did not complete; the next wrapper takes the drop up again)");
  return {FileDropOutcome::BreakLoop, false};
}

}  // namespace

FileDropOutcome process_file_drop(WrapperState& state, const std::string& kind,
                                  const std::string& path) {
  const std::string what = "kind=" + kind + " path=" + path;
  if (kind != "commune" && kind != "signoff") {
    state.log(std::string(kFileDropTag) + "unexpected " + what + "; retaining");
    return FileDropOutcome::Continue;
  }
  // Words taken before and not yet through their turn (a turn that failed,
  // a wrapper that died) go first: they are older than the drop now there.
  bool took_up = false;
  if (const auto expected = expected_drop_path(state.self_id, kind)) {
    const fs::path taken = common::drop_files::taken_drop_file(*expected);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(taken, ec))) {
      const std::string before =
          "kind=" + kind + " path=" + common::kezery::to_forward_slash(*expected);
      auto up = take_up_taken(state, before, taken);
      if (!up.drop) {
        if (up.try_again) state.drop_kept_at = state.iteration;
        return FileDropOutcome::Continue;
      }
      const auto consumed = consume(state, kind, before, *up.drop);
      if (!consumed.done || consumed.outcome == FileDropOutcome::BreakLoop) {
        return consumed.outcome;
      }
      took_up = true;
    }
  }
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(platform::path_from_utf8(path), ec))) {
    if (took_up) return FileDropOutcome::Continue;
    state.log(std::string(kFileDropTag) + "dropped " + what + " (file gone)");
    return FileDropOutcome::Continue;
  }
  if (!is_self_drop_path(state.self_id, kind, path)) {
    state.log(std::string(kFileDropTag) + "refused " + what + ": not " + state.self_id + "'s own " +
              kind + " drop in the .claude folder of its project");
    return FileDropOutcome::Continue;
  }
  auto take = take_drop(state, what, platform::path_from_utf8(path));
  if (!take.drop) {
    if (take.try_again) state.drop_kept_at = state.iteration;
    return FileDropOutcome::Continue;
  }
  return consume(state, kind, what, *take.drop).outcome;
}

void take_up_waiting_drop(WrapperState& state) {
  // A drop kept during a pass waits for one poll (a message, or the
  // watch's interval) before it is tried again.
  const auto kept_at = state.drop_kept_at;
  if (!kept_at || (*kept_at != 0 && state.iteration <= *kept_at + 1)) return;
  state.drop_kept_at.reset();
  const auto expected = expected_drop_path(state.self_id, "commune");
  if (!expected) return;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(common::drop_files::taken_drop_file(*expected), ec)) &&
      !fs::exists(fs::symlink_status(*expected, ec))) {
    return;
  }
  if (state.drop_retakes >= kMaxDropRetakes) {
    state.log(std::string(kFileDropTag) + "a commune drop waits after " +
              std::to_string(kMaxDropRetakes) +
              " passes that did not take it; the next notice or wrapper takes it up");
    return;
  }
  ++state.drop_retakes;
  (void)process_file_drop(state, "commune", common::kezery::to_forward_slash(*expected));
}

}  // namespace live::wrapper
