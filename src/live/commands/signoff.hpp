#pragma once
// Signing a Self agent off: when its Psyche's perch is in service, the
// `init_signoff` event goes to the Psyche, the commune cursor moves, the
// signoff is recorded in Self's session log and tracked agent record, and
// Self's dead worker perches are removed; Self's final commune is saved into
// the tracked store as a direct write; and in every case Self's own perch is
// stopped: its listener is ended and the folder soft-stopped. The Psyche's
// wrapper stops itself after the final turn the event starts.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "cli.hpp"
#include "common/base/id_validate.hpp"
#include "common/base/result.hpp"
#include "platform/process_end.hpp"

namespace live::signoff {

struct SignoffOutcome {
  bool perch_stopped = true;      // always: Self's perch was stopped
  bool psyche_requested = false;  // the has_psyche argument, as given
  // The event went to the Psyche's listener or into its spool: false when
  // no Psyche was asked, its `ready` marker was missing, or neither took it.
  bool psyche_reached = false;
  // Self's listener, named by its perch record, was running and was ended.
  bool listener_ended = false;
  // The final words the store could not take, and where they wait for the
  // next start or amend-signoff to store them (see kept_signoff_dir), with
  // what the store said.
  std::optional<std::string> words_kept;
};

// How long Self's listener gets to end by itself (removing its registry row
// and marking its record) before it is ended at once.
inline constexpr std::chrono::milliseconds kListenerGrace{3000};

// Whether a process is the listener of perch `id`: a run of this tool's own
// program (by the program file's name) whose arguments parse as `poll` for
// that id.
bool is_perch_listener(const platform::ProcessImage& image, std::string_view id);

// Ends the process `pid`, named by a perch record, only when it is the
// listener of perch `id`: a stale record may name an id that has since passed
// to any other process of the user. True once it has ended.
bool end_perch_listener(platform::Pid pid, std::string_view id);

// The whole signoff. A blank message counts as none. The message, when there
// is one, is routed into the tracked store whether or not the Psyche is
// reached; when the store cannot take it, it is kept (words_kept) and the
// signoff goes on. Errors, each before anything is done: "INVALID_ID:<id>";
// "NO_PERCH:<id> ..." for an id that has neither a perch nor a stored
// context; "WORDS_NOT_KEPT:<id> ..." when the words could be neither stored
// nor kept.
common::Result<SignoffOutcome, std::string> signoff_result(std::string_view id, bool has_psyche,
                                                           const std::optional<std::string>& message);
// The same for an id checked where it came in: nothing checks it again.
common::Result<SignoffOutcome, std::string> signoff_result(
    const common::id_validate::AgentId& id, bool has_psyche,
    const std::optional<std::string>& message);

// Records the signoff in the tracked store: the "signoff" row of Self's
// session log under the Psyche's current session (when wrapper-state.json
// gives one within its retries) and the tracked agent record's bump with the
// current folder's project names and branch. Warns and goes on.
void emit_signoff_trigger(std::string_view self_id, std::string_view psyche_id);

// HAS_PSYCHE as a boolean: absent is true; "true", "yes", "1" and "false",
// "no", "0" in any case; nothing for any other text.
std::optional<bool> parse_has_psyche(const std::optional<std::string>& text);

// `live signoff ID [HAS_PSYCHE] [--message M]` and the deprecated top-level
// `signoff` and `stash` (no message; a deprecation warning first). Status 0
// with the status line "SIGNED_OFF:<id>" and what became of the Psyche; 1 for
// a refused id, 2 for a HAS_PSYCHE that is no boolean.
int run_live_signoff(const cli::live_cmd::Signoff& command);
int run_signoff(const cli::cmd::Signoff& command);
int run_stash(const cli::cmd::Stash& command);

}  // namespace live::signoff
