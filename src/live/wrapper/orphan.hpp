#pragma once
// Whether the Psyche's Self is still there, and the Psyche's last turn when
// it is not. A Psyche exists only for its Self: when Self's Claude Code
// session ends without a signoff, nobody tells the wrapper, so the loop asks
// at the top of every pass.
//
// When Self is gone the wrapper first runs one last forced echo commune over
// Self's transcript, so that the Psyche gets a brief of Self's final work,
// then gives Self a grace period to come back. A Self still gone gets its
// signoff composed here: the event is left in the Psyche's inbox and the
// Psyche's final turn runs at once with it and the brief, before the loop
// ends and cleans up (left in the inbox only, the next generation would
// discard it as stale and the final turn would never happen).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/wrapper/echo_fire.hpp"
#include "live/wrapper/state.hpp"

namespace live::wrapper {

// Self's liveness from its flat perch: gone without its `ready` file; with
// one, alive exactly when the record's `parent_pid` (Self's Claude Code
// process) lives, else when its numeric `pid` lives, else (no record, no
// parent, a text pid such as "BUSY") alive.
bool self_is_alive(std::string_view self_id);

// "_echo-commune", "--force", "--", then the three inputs as plain values:
// after the "--" no input is read as an option, whatever it begins with, and
// "--forward-to-self" is never added (Self has no inbox any more).
std::vector<std::string> build_orphan_fire_args(std::string_view uuid, std::string_view self_id,
                                                std::string_view psyche_id);

// What the blocking echo commune came to. The captured bytes themselves are
// never kept.
struct DispatchOutcome {
  enum class Kind { Captured, SpawnFailed, TimedOut };
  Kind kind = Kind::SpawnFailed;
  int exit_code = -1;  // Captured: -1 when a signal ended it
  std::size_t stdout_bytes = 0;
  std::size_t stderr_bytes = 0;
  std::string error;  // SpawnFailed: why it could not be started
};

// Runs `exe` with `args` in a session of its own, the null device as input,
// both outputs captured, the wrapper's environment, and waits for it, but no
// longer than `limit`: a summary run that hangs would otherwise freeze the
// wrapper for good. A child past the limit is ended with what it started.
DispatchOutcome dispatch_orphan_fire(const std::filesystem::path& exe,
                                     const std::vector<std::string>& args,
                                     std::chrono::milliseconds limit);

// True when Self is gone and still gone after the grace period, once the
// final turn has run; false at once, silently, while Self is alive, and false
// while messages wait in the Psyche's spool: a signoff sent just before
// Self's perch went out of service is still to be handled, and a poll takes
// one at once. The grace and the echo commune's limit are the state's.
bool check_orphan(const WrapperState& state);

}  // namespace live::wrapper
