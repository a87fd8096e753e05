#pragma once
// The Stop hook: when a session stops, it may hold the stop once to hand the
// model a block to act on: the one-time primer on a machine that has never
// seen it, else the changelog block when the plug-in was updated since the
// version the sentinel holds.

#include <optional>
#include <string>
#include <string_view>

#include "cli.hpp"

namespace kez::hook_stop {

// The block to hand over at this stop, if any, with the records advanced so
// that it is handed over once: the primer record claimed, the sentinel set
// to the current version. A sentinel that is missing or unreadable is set
// silently (there is no known older version to announce); one that is not
// older than the current version is left alone, so that sessions of an
// older and a newer version side by side never announce each other back and
// forth. When the sentinel cannot be written no block is given, as it would
// then come again at every stop.
std::optional<std::string> block_reason();

// The changelog block between `seen` and `current`, with the dates and the
// step count read from the plug-in's changelog at `changelog` (nothing when
// it cannot be read).
std::string changelog_block(std::string_view seen, std::string_view current,
                            const std::optional<std::string>& changelog);

// `hook-stop`: {"decision":"block","reason":...} on standard output when a
// block is due; nothing otherwise (also for input that is not one JSON
// object, a stop already held by a hook, an agent's session or the
// echo-commune summariser's run). Status 0.
int run(const cli::cmd::HookStop& command);

}  // namespace kez::hook_stop
