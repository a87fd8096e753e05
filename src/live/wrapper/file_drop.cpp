#include "live/wrapper/file_drop.hpp"

#include <system_error>

#include "common/base/time.hpp"
#include "common/records/git.hpp"
#include "live/events/signoff_event.hpp"
#include "live/wrapper/drop_consume.hpp"
#include "live/wrapper/drop_path.hpp"
#include "live/wrapper/drop_route.hpp"
#include "live/wrapper/final_turn.hpp"
#include "live/wrapper/prompt.hpp"
#include "live/wrapper/turn.hpp"
#include "platform/path_text.hpp"

namespace live::wrapper {

namespace fs = std::filesystem;

FileDropOutcome process_file_drop(WrapperState& state, const std::string& kind,
                                  const std::string& path) {
  const std::string what = "kind=" + kind + " path=" + path;
  if (kind != "commune" && kind != "signoff") {
    state.log(std::string(kFileDropTag) + "unexpected " + what + "; retaining");
    return FileDropOutcome::Continue;
  }
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(platform::path_from_utf8(path), ec))) {
    state.log(std::string(kFileDropTag) + "dropped " + what + " (file gone)");
    return FileDropOutcome::Continue;
  }
  if (!is_self_drop_path(state.self_id, kind, path)) {
    state.log(std::string(kFileDropTag) + "refused " + what + ": not " + state.self_id + "'s own " +
              kind + " drop in the .claude folder of its project");
    return FileDropOutcome::Continue;
  }
  auto taken = take_drop_body(state, what, path);
  if (!taken) return FileDropOutcome::Continue;
  const std::string& body = taken->body;
  const std::string timestamp = common::time::format_timestamp();
  const auto stamp = common::git::stamp(common::git::kUnhurriedQueryLimit);

  if (kind == "commune") {
    route_commune_drop(state, body);
    const auto event = compose_commune_payload(timestamp, stamp, body);
    const auto turn = resume_session_with_exit(state, event);
    if (turn.exit_code == 0) {
      remove_consumed_drop(state, kind, path, taken->stamp);
    } else {
      state.log(std::string(kFileDropTag) + "retained " + what +
                " exit=" + std::to_string(turn.exit_code) + " (will retry on next consume)");
    }
    return FileDropOutcome::Continue;
  }

  // Self's last words reach the store whatever becomes of the final turn.
  route_signoff_drop(state, body);
  const auto event =
      live::signoff::compose_init_signoff_payload(state.self_id, timestamp, stamp, body);
  const auto final_run = final_session(state, event);
  if (final_run.started && final_run.exit_code == 0) {
    remove_consumed_drop(state, kind, path, taken->stamp);
  } else {
    state.log(std::string(kFileDropTag) + "retained " + what +
              " exit=" + std::to_string(final_run.exit_code) +
              " (the final turn did not complete; the next wrapper takes the drop up again)");
  }
  return FileDropOutcome::BreakLoop;
}

}  // namespace live::wrapper
