/*
 * Gives a pulse that got no reply up to two more runs, first with the current program and then
 * with ccs. The second run happens only if ccs is on PATH and not already in use. The first reply
 * ends the sequence, and nullopt means that no run gave one.
 */
#include "live/wrapper/pulse_recovery.hpp"

#include <filesystem>
#include <system_error>

#include "common/base/env.hpp"
#include "live/wrapper/turn.hpp"
#include "platform/path_text.hpp"

namespace live::wrapper {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCcs = "ccs";

// Whether a program of that name lies in a folder of PATH.
bool on_search_path(std::string_view name) {
  const auto path = common::env::text("PATH");
  if (!path) return false;
  std::string_view rest = *path;
  while (true) {
    const auto end = rest.find(':');
    const auto dir = rest.substr(0, end);
    // Empty and relative entries are skipped, so the working directory has no say: of "/a::bin:/b"
    // only /a and /b are searched.
    if (!dir.empty() && dir.front() == '/') {
      std::error_code ec;
      const auto candidate = platform::path_from_utf8(dir) / platform::path_from_utf8(name);
      // With the error code, a folder that cannot be read counts as no match instead of throwing.
      if (fs::is_regular_file(candidate, ec)) return true;
    }
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end + 1);
  }
}

}  // namespace

std::optional<std::string> handle_pulse_trigger_recovery(WrapperState& state,
                                                         std::string_view msg) {
  state.log("[PULSE-RECOVERY] tier 1: the pulse got no reply; running it once more");
  if (auto reply = resume_session_checked(state, msg)) {
    state.log("[PULSE-RECOVERY] tier 1 recovered");
    return reply;
  }
  if (state.cli_binary == kCcs) {
    state.log("[PULSE-RECOVERY] gave up: already running with ccs");
    return std::nullopt;
  }
  if (!on_search_path(kCcs)) {
    state.log("[PULSE-RECOVERY] tier 2 skipped: ccs is not installed");
    return std::nullopt;
  }
  state.log("[PULSE-RECOVERY] tier 2: running the pulse with ccs");
  // The trial runs on a copy, so a failed one leaves the caller's cli_binary as it was; success
  // carries back the program name alone.
  WrapperState trial = state;
  trial.cli_binary = std::string(kCcs);
  if (auto reply = resume_session_checked(trial, msg)) {
    state.cli_binary = std::string(kCcs);
    state.log("[PULSE-RECOVERY] tier 2 recovered; later runs use ccs");
    return reply;
  }
  state.log("[PULSE-RECOVERY] gave up after tier 2");
  return std::nullopt;
}

}  // namespace live::wrapper
