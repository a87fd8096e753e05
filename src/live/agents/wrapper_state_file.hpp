#pragma once
// `wrapper-state.json`: the one file through which a Psyche wrapper's Claude
// Code session outlives the wrapper process. A successor wrapper takes the
// session, generation and last fresh launch from it after a hand-off; `live
// start` and `live signoff` read the session from it for the agent's session
// log. Every read and write of the file goes through here.
//
// The file lives in the Psyche's flat perch folder. Readers that choose a
// location also look in the nested one under Self's perch, which older
// wrappers wrote, and take it unless the flat file is strictly newer.
//
// Ids are joined into paths unchanged: callers pass ids that passed
// validate_id.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/base/result.hpp"

namespace live::wrapper_state {

namespace fs = std::filesystem;

struct WrapperHandoffState {
  std::string session_uuid;  // empty: no session known yet
  std::uint32_t gen = 0;
  std::uint64_t last_fresh_launch_epoch = 0;  // Unix seconds
  // The folder the session's turns run in. The client keeps a session under
  // the folder it was made in, so a successor resumes it only from that same
  // folder; a record without one comes from a wrapper that ran its turns
  // elsewhere.
  std::optional<std::string> turn_folder = std::nullopt;
  bool operator==(const WrapperHandoffState&) const = default;
};

inline constexpr std::string_view FILE_NAME = "wrapper-state.json";

// The file's text: a two-space pretty JSON object with the keys in field
// order (`turn_folder` only when known), no line feed after the closing brace.
std::string render(const WrapperHandoffState& state);

// The record of a file's text, read strictly: one JSON object (blanks around
// it allowed, nothing else after it) holding each of the three keys once,
// `session_uuid` a text, `gen` an integer within 32 unsigned bits and
// `last_fresh_launch_epoch` one within 64; `turn_folder` is taken when it is
// a text, and other keys are ignored. Nothing for any other text.
std::optional<WrapperHandoffState> parse(std::string_view text);

// Replaces the file at `target` through a temporary sibling and a rename;
// creates no folder. The error of the failed step.
common::Status<std::error_code> write_atomic(const fs::path& target,
                                             const WrapperHandoffState& state);

// The wrapper's state file has two places. It is written only at
// <kezery>/<psyche id>/wrapper-state.json (the flat location, for the
// Psyche's id; creates nothing below the kezery folder)...
fs::path wrapper_state_path(std::string_view agent_id);
// ...and only read (a home may still hold one there) at
// <kezery>/<self id>/nested/<psyche id>/wrapper-state.json, in the wrapper's
// side of the Psyche's perch. Readers take wrapper_state_path_to_read.
fs::path read_only_wrapper_state_path(std::string_view self_id, std::string_view psyche_id);

// Makes the flat location's folders (a failure shows in the write), then
// write_atomic there.
common::Status<std::error_code> write_wrapper_state(std::string_view agent_id,
                                                    const WrapperHandoffState& state);

// The location to read back from: the nested file when only it exists, the
// flat path when the nested file does not exist (whether or not the flat one
// does), and with both there the nested one unless the flat file's last write
// is strictly later (either time unreadable: the nested one).
fs::path wrapper_state_path_to_read(std::string_view self_id, std::string_view psyche_id);

// Consuming read: the record, and the file removed once read, whether or not
// it parsed. A file that cannot be read is left alone.
std::optional<WrapperHandoffState> load_and_delete(const fs::path& path);

// Observing read of the flat location; the file is never changed.
std::optional<WrapperHandoffState> read_wrapper_state(std::string_view agent_id);

// How often, and how far apart, the session is looked for.
inline constexpr int kSessionAttempts = 80;
inline constexpr std::chrono::milliseconds kSessionInterval{250};

// Reads the resolved location afresh at each attempt until it holds a record
// with a non-empty `session_uuid`, sleeping `interval` between attempts. On
// success writes "wrapper-state read: <ms>ms (<trigger>)" to standard error;
// after the last failed attempt "WARNING: wrapper-state.json missing or empty
// session_uuid for <self id> after <attempts × interval>ms (<trigger>);
// skipping row", and gives nothing. Never writes, moves or removes a file.
// `give_up`, when given, is asked after each attempt that found nothing;
// once it says yes the file is read one last time (what was written just
// before is taken), and then nothing is given, without the warning.
std::optional<WrapperHandoffState> read_session_uuid_with_retry(
    std::string_view self_id, std::string_view psyche_id, std::string_view trigger,
    int attempts = kSessionAttempts, std::chrono::milliseconds interval = kSessionInterval,
    const std::function<bool()>& give_up = {});

}  // namespace live::wrapper_state
