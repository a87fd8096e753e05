#pragma once
// Running a child program to its end with its output captured.
//
// The program is started directly from its argument vector, never through a
// shell. The child gets standard input from the given bytes (or the null
// device), and its standard output and standard error are each captured or
// discarded; it inherits nothing else of the caller that is open. The child
// heads a group of processes of its own, so that a time limit ends it
// together with everything it started; on request it stands apart from the
// caller altogether (standalone), or is started detached without being
// waited for (start_detached).
//
// A child may instead share the caller's own standard streams (inherit mode):
// it then stays in the caller's group, so that it may read a terminal and a
// terminal's interrupt reaches both.
//
// A child that run_captured waits for never outlives the caller: when the
// caller ends while it waits, however it ends (killed outright, a time-out of
// whoever started it), the system ends the child too. On Linux the child asks
// to be ended at its parent's end before it runs the program; on Windows the
// twin is a job object with kill-on-close that only the caller holds. Not
// tied to the caller: a standalone child, which is meant to be out of reach
// of whatever ends the caller, and a detached child (start_detached).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/base/result.hpp"

namespace platform {

// Where one of the child's output streams goes.
enum class OutputMode {
  Capture,  // read into the result while the child runs
  Discard,  // the null device
  Inherit,  // the caller's own stream
};

// One change to the environment the child inherits.
struct EnvChange {
  std::string name;
  std::optional<std::string> value;  // nothing: the variable is removed
};

// A whole environment: (name, value) pairs in order.
using EnvList = std::vector<std::pair<std::string, std::string>>;

// The caller's own environment, in the order the system keeps it; entries
// without "=" are left out.
EnvList current_environment();

struct SpawnRequest {
  // A name without "/" is looked up in the absolute folders of the search
  // path (PATH as the child will see it; on Windows also with each extension
  // of PATHEXT, and never in the current folder); a path with "/" (on
  // Windows also "\" or a drive) is used as it is, relative to the caller's
  // current folder. On Windows a batch file runs through the command
  // interpreter, and an argument holding what it would still expand or split
  // (a quote, "%", "!", a line break) is refused.
  std::string program;
  std::vector<std::string> args;  // after the program name
  std::optional<std::filesystem::path> cwd;  // the caller's folder when absent
  std::vector<EnvChange> env;  // applied in order over the caller's environment
  // When set, the child's environment is this list instead of the caller's
  // (`env` still applies over it). Pairs are neither sorted nor de-duplicated
  // (on Windows the system wants the block sorted by name without case, and
  // names differing only in case are one variable there).
  std::optional<EnvList> base_env;
  // Bytes for standard input, followed by its end; the null device when
  // absent. A child that stops reading them does not hold up the caller.
  std::optional<std::string> input;
  // The child reads the caller's own standard input; `input` is then ignored.
  bool inherit_input = false;
  OutputMode stdout_mode = OutputMode::Capture;
  OutputMode stderr_mode = OutputMode::Capture;
  // When the limit passes before the child has ended and closed its output,
  // the child's group is killed and the result says timed out (only the child
  // itself when it shares a stream of the caller, since it then shares the
  // caller's group).
  // Without a limit the child is waited for however long it runs.
  std::optional<std::chrono::milliseconds> time_limit;
  // While the caller waits for the child's end, the first stop request the
  // caller receives (platform/signals.hpp) is passed on to the child as the
  // same kind of request, and the wait goes on until the child has ended. A
  // child whose output is captured gets it with its whole group, and is
  // killed with the group when it has not ended a few seconds later. (On
  // Windows only a child of this tool can be asked, by its stop event; any
  // other child's job is ended at once.)
  bool pass_on_stop = false;
  // The child stands apart from the caller's group and from whatever holds
  // the caller's processes together, also when it shares a stream of the
  // caller: whatever ends those (a host that kills an idle process tree, a
  // terminal's hang-up) does not reach it.
  bool standalone = false;
  // Called with each piece of captured standard output as it arrives, while
  // the child runs (run_captured only); the output is collected all the same.
  std::function<void(std::string_view)> on_stdout;
  // Each captured stream keeps at most this many bytes (run_captured only);
  // what comes after is still read, so that the child never stalls on a full
  // pipe, and only counted.
  std::optional<std::size_t> max_output_bytes;
};

struct ExitStatus {
  enum class Kind { Exited, Terminated };
  Kind kind = Kind::Exited;
  // Exited: the exit code. Terminated (ended from outside before it exited,
  // by a stop request or a kill): the kind of request, as
  // signals::stop_request_kind() numbers the kinds.
  int value = 0;

  bool success() const { return kind == Kind::Exited && value == 0; }
  // The exit code as a caller reports it: -1 for a child ended from outside.
  int code() const { return kind == Kind::Terminated ? -1 : value; }
  bool operator==(const ExitStatus&) const = default;
};

struct ChildOutput {
  ExitStatus status;
  bool timed_out = false;  // the time limit passed and the child was killed
  std::string out;         // standard output, when captured
  std::string err;         // standard error, when captured
  // The bytes read past max_output_bytes and dropped, per stream.
  std::uint64_t out_dropped = 0;
  std::uint64_t err_dropped = 0;
  // How many bytes of `input` the child took before it stopped reading or
  // ended.
  std::size_t input_taken = 0;
  // Why feeding `input` stopped before its end: the write's own error, or a
  // broken pipe for a child that ended (or closed its standard input)
  // without taking it all. Nothing when all of it was taken, and for a
  // child the time limit or a stop request ended.
  std::optional<std::error_code> input_error;
};

struct SpawnError {
  enum class Kind {
    SpawnFailed,  // the program could not be started (not found, not executable, bad folder)
    Io,           // the child started, but feeding, reading or waiting for it failed
  };
  Kind kind = Kind::SpawnFailed;
  std::string step;  // what failed, such as "exec" or "poll"
  std::error_code code;

  // "<step>: <system error text>"
  std::string message() const { return step + ": " + code.message(); }
};

// Starts the child, feeds its standard input, drains both captured streams
// at the same time, and waits for it to end (within the time limit if any).
// An I/O failure after the start kills the child before returning; the
// caller's own end while it waits ends the child too (unless standalone).
common::Result<ChildOutput, SpawnError> run_captured(const SpawnRequest& request);

// Starts the child detached from the caller and returns its process id once
// it runs, without waiting for it: it stands apart from the caller (and can
// never take a terminal), its three standard streams are the null device, it
// inherits nothing else of the caller that is open, and it is not the
// caller's child (an intermediate process, already waited for, started it),
// so it never lingers as the caller's zombie and outlives the caller. The
// stream, time-limit and stop fields of the request are not used.
common::Result<std::uint32_t, SpawnError> start_detached(const SpawnRequest& request);

// What a captured child left: both outputs whole, and its exit code, -1 when
// it was ended from outside.
struct SpawnOutput {
  std::string out;
  std::string err;
  int exit_code = -1;
};

// Runs `exe` with `args` to its end, standalone, standard input from the
// null device (on Windows: no standard-input handle at all), both outputs drained together without
// a limit, and nothing of the caller open in it but its own pipe ends; waits however long it runs,
// passing a stop request on to it (pass_on_stop).
// An empty `envs` passes the caller's environment on; a non-empty one is the
// child's whole environment. The error is the reason it could not be run.
common::Result<SpawnOutput, std::string> spawn_capture_no_inherit(
    const std::filesystem::path& exe, const std::vector<std::string>& args, const EnvList& envs);

// start_detached for `exe` with `args`, `envs` as for spawn_capture_no_inherit;
// the error is the reason it could not be started.
common::Result<std::uint32_t, std::string> spawn_detached_no_inherit(
    const std::filesystem::path& exe, const std::vector<std::string>& args, const EnvList& envs);

// The file of the running program, links resolved; nothing when the system
// does not tell.
std::optional<std::filesystem::path> current_executable();

}  // namespace platform
