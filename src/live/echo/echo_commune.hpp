#pragma once
// live/echo: the echo commune, from Self's transcript to the briefs its
// Psyche is given.
//
// The hidden `_echo-commune` command: the part of Self's Claude Code
// transcript written since the commune cursor, condensed by a separate
// `claude` run (the summary run) into briefs, each delivered to Self's Psyche
// as an `echo_commune` event, and to Self as well when asked. The Psyche
// wrapper starts it on its cadence, after a clear or compact of Self's
// session, and when Self's perch is gone.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "cli.hpp"
#include "common/base/id_validate.hpp"
#include "common/base/result.hpp"

namespace live::echo_commune {

namespace fs = std::filesystem;

// The excerpt keeps at most this many bytes of the newest lines.
inline constexpr std::size_t kExcerptCap = 200 * 1024;

// The cadence's idle sentinel `.more-done` in the Psyche's flat perch, and
// the name the wrapper moves it to while the run it fired is under way: the
// run removes that claim once it is done, and on a failure makes a new
// sentinel, so the idle period is summarised a window later; a sentinel the
// idle hook makes meanwhile is a new one, which neither touches.
fs::path cadence_sentinel_path(std::string_view psyche_id);
fs::path cadence_claim_path(std::string_view psyche_id);

// The commune cursor of `self_id`; 0 (the whole transcript) when the file is
// missing or holds anything but a decimal integer in the signed 64-bit range.
std::int64_t read_last_commune_epoch(const common::id_validate::AgentId& self_id);

// Self's transcript `<uuid>.jsonl` under the Claude projects root, for a
// session that Self's perch record names (its session, or one it followed
// before), so that a session id alone cannot bring in another session's
// transcript. Looked for first in the client's folders of the working folder
// on record and of the folders above it up to the repository's root (the
// one holding `.git`), then in every project folder under the root (the one
// written last when several hold it). Only a file that lies under the root
// counts. Errors: a session the record does not name, "not found".
common::Result<fs::path, std::string> find_transcript(
    const common::id_validate::SessionUuid& session_uuid,
    const common::id_validate::AgentId& self_id);

// The command. Status 0 when the briefs were delivered (or nothing was new and
// the run was not forced); otherwise 1 with one line on standard error saying
// why, and the cursor where it was. The cursor moves only after the briefs
// were taken by delivery, to the time taken before the transcript was read.
int run_echo_commune(const cli::cmd::EchoCommune& command);

}  // namespace live::echo_commune
