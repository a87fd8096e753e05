/*
 * Blocks the calling thread at a chosen moment by polling for a file every 20 milliseconds. When
 * the environment does not select this moment, it returns before touching the disk or the log.
 */
#include "live/wrapper/hold_point.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "common/base/env.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/signals.hpp"

namespace live::wrapper {

namespace fs = std::filesystem;

void hold_point(const WrapperState& state, std::string_view moment) {
  const auto at = common::env::non_empty("KEZ_WRAPPER_HOLD_AT");
  if (!at || *at != moment) return;
  const auto dir = common::env::non_empty("KEZ_WRAPPER_HOLD_DIR");
  if (!dir) return;
  const fs::path folder = platform::path_from_utf8(*dir);
  const std::string name(moment);
  const fs::path go = folder / platform::path_from_utf8(name + ".go");
  state.log("held at " + name);
  (void)platform::fs::touch(folder / platform::path_from_utf8(name + ".held"));
  bool stop_noted = false;
  std::error_code ec;
  // The wait has no time limit, and a stop request is noted without ending it. An error from
  // exists counts as "not there yet", so the polling goes on.
  while (!fs::exists(go, ec)) {
    if (!stop_noted && platform::signals::stop_requested()) {
      (void)platform::fs::touch(folder / platform::path_from_utf8(name + ".stop-seen"));
      // Keeps the marker from being touched again on each round.
      stop_noted = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  state.log("released at " + name);
}

}  // namespace live::wrapper
