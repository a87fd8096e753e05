#pragma once
// The wrapper pid file of a live agent, `.psyche-wrapper-<self id>.pid` in the
// home's `status` folder beside the agent's psyche status: the decimal pid of
// the agent's running Psyche wrapper and nothing else. `live start` writes it,
// a hand-off rewrites it with the successor's pid, and whoever reads it takes
// the pid only for what it says after checking the process: a file left by a
// wrapper that died may name any other process by now.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.hpp"
#include "platform/file_lock.hpp"
#include "platform/process.hpp"
#include "platform/process_end.hpp"

namespace live::wrapper_pid {

namespace fs = std::filesystem;

inline constexpr std::string_view PSYCHE_SUFFIX = "-psyche";

// The Self id of a Psyche id "<self id>-psyche" when that Self id is an
// agent id; nothing for any other name.
std::optional<std::string> self_of_psyche(std::string_view psyche_id);

// <home>/status/.psyche-wrapper-<self id>.pid; `self_id` must have passed
// validate_id.
fs::path psyche_wrapper_pid_file(std::string_view self_id);

// A pid written as decimal digits only (white space around them allowed),
// greater than 0 and within 32 bits; nothing for any other text.
std::optional<platform::Pid> parse_pid(std::string_view text);

// The pid the file holds, as parse_pid reads it; nothing for a missing,
// unreadable or malformed file.
std::optional<platform::Pid> read_wrapper_pid(std::string_view self_id);

// Whether a process is the Psyche wrapper of `self_id`: a run of this tool's
// own program (by the program file's name) whose arguments parse as
// `_psyche-wrapper` for that Self id.
bool is_psyche_wrapper(const platform::ProcessImage& image, std::string_view self_id);

enum class WrapperStatus {
  None,     // no usable pid file
  Running,  // the file names this agent's running wrapper
  Stale,    // the file names a pid that is not this agent's wrapper (now)
};

struct WrapperProbe {
  WrapperStatus status = WrapperStatus::None;
  std::optional<platform::Pid> pid;  // the pid of the file, when it has one
};

// What the pid file of `self_id` says, checked against the process it names.
WrapperProbe probe_wrapper(std::string_view self_id);

// How long a wrapper gets to end by itself before it is ended at once.
inline constexpr std::chrono::milliseconds kWrapperGrace{5000};

enum class EndOutcome {
  NoWrapper,     // no usable pid file: nothing ended
  Stale,         // the file named no wrapper of this agent: nothing ended, file removed
  Ended,         // the agent's wrapper was ended, file removed
  StillRunning,  // the wrapper could not be ended; the file stays
};

struct EndResult {
  EndOutcome outcome = EndOutcome::NoWrapper;
  std::optional<platform::Pid> pid;  // the pid of the file, when it has one
};

// Ends the agent's wrapper, holding the process from the check to the end so
// that its pid cannot pass to another process in between. Only a process
// that is_psyche_wrapper accepts is ever signalled.
EndResult end_wrapper(std::string_view self_id, std::chrono::milliseconds grace = kWrapperGrace);

// One start of an agent's wrapper at a time: every start (`live start`,
// `live revive`, `live fork`) holds this lock from its look at the pid file
// through the wrapper's start to the file's write, and so does a wrapper as
// it begins, so that two starts at once never both find the agent idle. The
// lock is a file of its own beside the pid file, per agent; it goes with the
// process that holds it, so a start that died holds nothing up. The wait has
// a bound: a holder stuck past it gives the error
// "START_LOCKED:<id> (...)" instead of a command that never ends.
inline constexpr std::chrono::milliseconds kStartLockLimit{30000};
fs::path start_lock_file(std::string_view self_id);
common::Result<platform::FolderLock, std::string> lock_start(
    std::string_view self_id, std::chrono::milliseconds limit = kStartLockLimit);

// Set by a wrapper that hands off, in its successor's environment: its own
// pid, which the pid file still names while the successor begins.
inline constexpr const char* PREDECESSOR_ENV = "KEZ_WRAPPER_PREDECESSOR";

struct Admission {
  bool admitted = false;
  std::string why;  // when refused: what the refused wrapper logs
};

// Whether the wrapper `own` of `self_id` may run, judged under the start
// lock. It may when the pid file names it (its start wrote it), when the file
// names `predecessor`, the running wrapper that handed off to it and rewrites
// the file as it leaves, and when no wrapper of the agent runs: the file then
// names `own` from now on. Any other running wrapper of the agent refuses it,
// and so does a lock it could not take while no wrapper runs; a refused
// wrapper has changed nothing.
Admission admit_wrapper(std::string_view self_id, platform::Pid own,
                        std::optional<platform::Pid> predecessor,
                        std::chrono::milliseconds limit = kStartLockLimit);

// The Self ids of the pid files in the status folder that are agent ids, in
// byte order.
std::vector<std::string> self_ids_with_pid_file();

}  // namespace live::wrapper_pid
