#pragma once
// The Psyche's Claude sessions as the wrapper's loop uses them: the fresh
// launch that gives a new session its standing instructions (`psyche.md`,
// shipped in the plug-in folder), the ordinary turn of the loop, the
// recovery of a pulse that got no answer, and the final turn at signoff.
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

// Launches a fresh session: the standing instructions and a launch line go
// in on standard input; the new session id is taken from the first streamed
// record, set in the state, and published as soon as it is seen (and once
// more after the run when only its end gave it). Then the context is
// committed and the routing of what the Psyche wrote runs with the launch
// prompt. A launch that gives no session id keeps the session the state
// had, which is logged. Sets last_fresh_launch to the moment of the launch.
void init_session(WrapperState& state);

// One ordinary turn: the reply of resume_session_with_exit when its run ended
// with status 0 and printed something; nothing otherwise (a failed run's
// output is no reply to deliver).
std::optional<std::string> resume_session_checked(const WrapperState& state, std::string_view msg);

// A pulse that got no reply: tier 1 runs the same turn once more; tier 2,
// only where the `ccs` command is installed, runs it with `ccs` and, when
// that answers, switches the state's runs to `ccs` for the rest of the
// process. Gives the reply of the tier that answered, for its markers.
std::optional<std::string> handle_pulse_trigger_recovery(WrapperState& state, std::string_view msg);

// What the final turn came to.
struct FinalRun {
  bool started = false;  // the run could be started and waited for
  int exit_code = -1;
};

// The final turn at signoff with the envelope (after the prompts of any
// echo-commune briefs given with it), then the commit and the routing of
// what the Psyche wrote (without a prompt, so no corrective turn), whatever
// became of the run.
FinalRun final_session(const WrapperState& state, std::string_view envelope,
                       const std::vector<std::string>& briefs = {});

}  // namespace live::wrapper
