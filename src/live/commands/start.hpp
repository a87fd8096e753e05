#pragma once
// live/commands: the `live` subcommands, which start the wrapper and read
// what it leaves.
//
// Making a Self agent live: `live start ID [--period N]` puts the agent's
// Psyche perch in service, records the new generation, starts the Psyche's
// wrapper (`_psyche-wrapper`) detached, waits for the Psyche to answer its
// launch, and records the start in the tracked store. `live fork` and
// `live revive` end by starting an agent through start_live_agent as well.
//
// One wrapper per Self: two would take turns on one perch and feed one
// session from two loops, so a start is refused while the wrapper pid file
// names a running wrapper of this Self, and starts of one Self take turns
// under its start lock (wrapper_pid_file.hpp).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli.hpp"
#include "common/base/id_validate.hpp"
#include "common/base/result.hpp"

namespace live::start {

namespace fs = std::filesystem;

// Seals the previous generation's session log under the generation the
// psyche status holds (1 without one), waits (about 20 s at most) for the
// new wrapper's session in wrapper-state.json, and appends its `boot` row
// and bumps the tracked agent record. Warns on standard error and goes on.
// The wait ends early once `give_up` (when given) says so, with no row.
void emit_boot_trigger_after_spawn(const common::id_validate::AgentId& self_id,
                                   std::string_view psyche_id,
                                   const std::function<bool()>& give_up = {});

// Why a wrapper just started could not launch its Psyche, from what it
// wrote to its log (`log`) past `from` (the log's size when it started): the
// cause of its "[INIT] launch failed: " line, or, once the wrapper has ended
// without one, that it ended and its last line. Nothing while neither
// happened.
std::optional<std::string> launch_failure(const fs::path& log, std::uintmax_t from,
                                          bool wrapper_running);

// How long a start waits for its Psyche to answer its launch.
inline constexpr std::chrono::seconds kLaunchWait{60};

// Waits, looking every `interval`, until the wrapper just started has said in
// its log (past `from`) how its Psyche's launch went: nothing once it logged
// that the launch answered; the cause once it logged a failed launch, once
// it ended without saying (launch_failure), or once `limit` passed without
// an answer. `wrapper_running` tells whether the wrapper still runs.
std::optional<std::string> wait_for_launch(const fs::path& log, std::uintmax_t from,
                                           const std::function<bool()>& wrapper_running,
                                           std::chrono::milliseconds limit,
                                           std::chrono::milliseconds interval);

// Moves the content of `src` to `dst_dir/file_name` by copy and truncation,
// so that `src` stays where it is, empty. Nothing for a missing or empty
// source; a failed copy leaves the source as it was. Silent.
void relocate_log_file(const fs::path& src, const fs::path& dst_dir, std::string_view file_name);

// The `latent signoff` element of a leftover signoff drop:
// <EVENT type="latent signoff" from="<self>" written_at="<t>"
// cleared_from="<path>">body</EVENT>, the values attribute-escaped and the
// body through the body escaper, so the element stays one line.
std::string latent_signoff_event(std::string_view self_id, std::string_view written_at,
                                 std::string_view cleared_from, std::string_view body);

// Hands a leftover `.claude/<self id>-signoff.md` of the current folder to
// the Psyche's inbox as a latent signoff (written_at: the file's last
// write), then removes it, so that Self's listener does not announce it again
// as a signoff of the generation now starting; first the one a wrapper took
// aside (`<self id>-signoff.md.taken`) and could not see through its final
// turn. Each is kept when it could not be read or delivered. True when one
// was handed over.
bool drain_stale_signoff_file(std::string_view self_id);

struct StartOutcome {
  std::string psyche_id;
  std::uint32_t gen = 0;
  std::string session_name;  // "<psyche id>-<gen>-<hour>-<minute>"
  std::uint32_t wrapper_pid = 0;
  bool latent_signoff = false;  // a leftover signoff drop went to the Psyche
};

// The whole start. Errors: "INVALID_ID:<id>" (also when the Psyche's id
// would be too long); "ALREADY_LIVE:<id> (wrapper pid <n>)";
// "START_LOCKED:<id> (...)" when another start of it held its start lock too
// long; "NO_PERCH:..." when the Psyche's perch cannot be put in service;
// "the wrapper could not be started: <why>"; "PSYCHE_NOT_LAUNCHED:<id>
// (<cause>; see <log>)" when the Psyche did not answer its launch
// (wait_for_launch), its wrapper then ended and the folders of its perch
// that the start made removed again.
common::Result<StartOutcome, std::string> start_live_agent(std::string_view id,
                                                           std::uint64_t period);

// start_live_agent with its outcome on the console: status 0 with
// "LIVE:<id> (gen <n>, wrapper pid <p>)", 1 with the error on standard error.
int start_and_report(std::string_view id, std::uint64_t period);

// `live start`: status 0 with "LIVE:<id> (gen <n>, wrapper pid <p>)", 1 with
// the error on standard error. The period is 0 (no scheduled pulse) unless
// given.
int run_live_start(const cli::live_cmd::Start& command);

}  // namespace live::start
