#pragma once
// The fresh launch of the Psyche's Claude session: the launch that gives a
// new session its standing instructions (`psyche.md`, shipped in the plug-in
// folder).
//
// A fresh launch streams its output as JSON lines. The first line already
// carries the new session's id, so the wrapper publishes it in
// wrapper-state.json while the launch is still running: `live start` waits
// for it there only for a short while, and a signoff must never read the id
// of a session that has been replaced.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/wrapper/state.hpp"

namespace live::wrapper {

// The arguments of a fresh launch after the program: those of a resumed run
// without "--resume <id>", and the streamed JSON output.
std::vector<std::string> psyche_launch_args();

// Where the standing instructions lie: `$CLAUDE_PLUGIN_ROOT/psyche.md` when
// that file exists, else `psyche.md` in the folder above the executable's
// own (the plug-in folder holds `bin/kez` and `psyche.md`).
std::filesystem::path psyche_instructions_path(const WrapperState& state);

// The session id of a streamed output line: the "session_id" text of a JSON
// object when it has the shape of a uuid; nothing otherwise.
std::optional<std::string> session_id_of_line(std::string_view line);

// Collects a streamed output and hands on the first session id in it once
// the line that carries it is whole.
class SessionIdWatcher {
 public:
  void feed(std::string_view chunk);
  const std::optional<std::string>& found() const { return found_; }

 private:
  std::string pending_;
  std::optional<std::string> found_;
};

// Writes wrapper-state.json (flat location) with the state's session, gen
// and last fresh launch; a failure is logged.
void publish_wrapper_state(const WrapperState& state);

// What the wrapper's log says of a fresh launch, one line each, so that the
// `live start` that waits for it can tell: kLaunchAnswered once the client
// answered with a session, or kLaunchFailed followed by the cause.
inline constexpr std::string_view kLaunchAnswered = "[INIT] launch answered";
inline constexpr std::string_view kLaunchFailed = "[INIT] launch failed: ";

// The cause of a launch whose client ended with `exit_code` (-1: ended from
// outside, which is all that is said of it): the code, then the last line
// the client wrote on standard error, else the last line of its reply (not
// a raw record of its stream), made one line of printable text and cut to a
// short length.
std::string launch_exit_cause(int exit_code, std::string_view out, std::string_view err);

// Launches a fresh session: the standing instructions and a launch line go
// in on standard input; the new session id is taken from the first streamed
// record, set in the state, and published as soon as it is seen (and once
// more after the run when only its end gave it). The launch counts only when
// the client ended with status 0, within the turn limit, and gave a session
// id: then kLaunchAnswered is logged, the context is committed and the
// routing of what the Psyche wrote runs with the launch prompt, and the
// result is true. Otherwise kLaunchFailed with the cause is logged and the
// state keeps the session it had (published again when a failed launch had
// already published its own). Sets last_fresh_launch to the moment of the
// launch that counted.
bool init_session(WrapperState& state);

}  // namespace live::wrapper
