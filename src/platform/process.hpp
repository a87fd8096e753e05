#pragma once
// The running process, its owning Claude Code process, and other processes by
// their id: whether one is still alive, what it runs and holds, and ending one.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using Pid = std::uint32_t;

// The id of the running process.
Pid current_pid();

// The Claude Code process under which this process runs: the nearest of the
// first ten ancestors with a name that begins with "claude" (ignoring case),
// else the direct parent; nothing when the process has no parent or the
// process list cannot be read.
std::optional<Pid> get_parent_pid();

// True while `pid` names a process that has not ended (a process that has
// ended but is not yet reaped counts as ended). Ids of 0 and ids beyond the
// system's range never name a process.
bool is_process_alive(Pid pid);

// Ends the process at once, without giving it a chance to clean up. False
// when there is no such process or it may not be ended; ids of 0 and beyond
// the system's range are never ended.
bool terminate_process(Pid pid);

// One process as the ancestor walk sees it: its parent (0 for none) and the
// names it is known by, without folders (the executable, and the program
// names it was started with).
struct ProcessInfo {
  Pid parent = 0;
  std::vector<std::string> names;
};

// Gives what is known of a process, nothing when it is not in the process list.
using ProcessLookup = std::function<std::optional<ProcessInfo>(Pid)>;

// The ancestor walk behind get_parent_pid, on any source of process entries:
// from `self` up through at most ten ancestors, stopping at a process id seen
// before, the first ancestor one of whose names passes is_claude_name; else
// the direct parent.
std::optional<Pid> find_owner_pid(Pid self, const ProcessLookup& lookup);

// True when the name, lower-cased, begins with "claude".
bool is_claude_name(std::string_view name);

// True when the process runs this same program: the same executable file as
// the running process, or one of the same file name (another installed
// version of this tool, as after a hand-off). False when that cannot be read.
bool runs_this_program(Pid pid);

// True when the process holds the socket with this identity (see
// socket::ListeningSocket) among what it keeps open. False when that cannot be
// read.
bool holds_socket(Pid pid, std::uint64_t socket_id);

}  // namespace platform
