#pragma once
// Sub-agent worker perches: each sub-agent a session starts gets a perch of
// its own, nested in its parent perch's folder and numbered from the parent's
// `.working-counter`; it is retired when the sub-agent stops.
//
// A worker has no process of its own (its pid is 0): it records the Claude
// Code process that runs its sub-agent as its `parent_pid`, and is online
// while that process lives.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli.hpp"
#include "platform/process.hpp"

namespace kez::hook_subagent {

// Makes the next worker perch of the flat perch `parent_id`: folder, `inbox`,
// `ready`, then `info.json`. The number is the counter's value plus one, and
// past it while a folder of that number exists: each worker folder is made
// by exactly one call. The worker id, or nothing when the folder or its
// record could not be made (or the parent's folder does not exist). Silent.
std::optional<std::string> spawn_worker_perch(std::string_view parent_id,
                                              const std::optional<std::string>& session_id,
                                              const std::optional<std::string>& agent_id,
                                              std::optional<platform::Pid> owner);

// Removes the worker perches whose record holds `agent_id` (and, when given,
// `session_id`); how many were removed.
std::uint32_t retire_worker_perches(std::string_view agent_id,
                                    const std::optional<std::string>& session_id);

// `hook-subagent-start` and `hook-subagent-stop`: print nothing, status 0
// whatever the input.
int run_start(const cli::cmd::HookSubagentStart& command);
int run_stop(const cli::cmd::HookSubagentStop& command);

}  // namespace kez::hook_subagent
