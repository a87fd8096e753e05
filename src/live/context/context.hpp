#pragma once
// live/context: a Self agent's stored context and its routing into the
// tracked store.
//
// A Self agent's stored context as the next session is shown it: the front
// matter that stamps `live_context.md`, the payload composed from the tracked
// store and the current folder (memory format, stored and current stamps, the
// drift directive, live body, project slice, pending drop-file sections), the
// markers that silence the drift directive, the post-signoff amendment, and
// the psyche status file. Also the handlers of `live psyche-download`,
// `live suppress-drift` and `live amend-signoff`.
//
// Every operation that takes a Self id from outside refuses one that fails
// validate_id with "INVALID_ID:<id>" before it joins the id into a path.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli.hpp"
#include "common/base/id_validate.hpp"
#include "common/base/result.hpp"
#include "common/records/git.hpp"
#include "common/records/types.hpp"

namespace live::context {

namespace fs = std::filesystem;
using common::git::Stamp;

// ---- front matter ----

// The stamp recorded in the front matter at the head of `text` (the form
// yaml_frontmatter writes: "key: value" lines, a value in double quotes
// unescaped); nothing without a block, when a line of it is not a key line of
// lower-case letters and "_", or when "machine" or "project" is missing.
std::optional<Stamp> parse_yaml_frontmatter_text(std::string_view text);
// The same for the whole UTF-8 text of a file; nothing when it cannot be read.
std::optional<Stamp> parse_yaml_frontmatter(const fs::path& path);
// The text after a front matter at its head, or the whole text without one.
std::string_view strip_frontmatter(std::string_view text);

// ---- payload ----

inline constexpr std::string_view NO_CONTEXT_PREFIX = "NO-CONTEXT:";
// The payload's two failures: the store could not be read, and a stored
// file could not be.
inline constexpr std::string_view TRACKED_STORE_FAILED_PREFIX = "TRACKED_STORE_FAILED:";
inline constexpr std::string_view CONTEXT_UNREADABLE_PREFIX = "CONTEXT_UNREADABLE:";
// The directive that asks Self to put the project-drift question to the user.
extern const std::string_view DRIFT_DIRECTIVE;

// The payload for `self_id`, nothing when no block of stored content (memory
// format, live body, project slice, pending section) contributed. Runs git in
// the current folder, may persist pending sections (append_pending_sections)
// and writes warnings to standard error; nothing to standard output.
common::Result<std::optional<std::string>, std::string> download_payload(std::string_view self_id);
// The same with every pulse-log section of the live body removed
// (strip_pulse_log), the form a new session is given at its start.
common::Result<std::optional<std::string>, std::string> download_payload_for_injection(
    std::string_view self_id);
// The text without its pulse-log sections: each line that begins with
// "## Pulse Log (gen" and the lines after it up to the next line that begins
// with "## ". A section that runs to the end leaves the text before it with
// its trailing white space replaced by one line feed.
std::string strip_pulse_log(std::string_view text);
// `<psyche-context id="...">`, a line feed, the injection payload without its
// trailing white space, `</psyche-context>` and a line feed; nothing when
// there is no payload (or the id is refused).
std::optional<std::string> psyche_context_block(std::string_view self_id);

// Payloads of several agents composed in one short run (a session start that
// shows each of its live agents), sharing what is the same for every agent:
// the current folder with its stamp, its commit counts and its repository
// names, and the tracked store's seed. Each is asked of git once, on first
// use; none of them is expected to change over the run, so every payload is
// the one download_payload would give.
class PayloadBatch {
 public:
  PayloadBatch();
  ~PayloadBatch();
  PayloadBatch(const PayloadBatch&) = delete;
  PayloadBatch& operator=(const PayloadBatch&) = delete;

  common::Result<std::optional<std::string>, std::string> download_payload_for_injection(
      std::string_view self_id);
  // psyche_context_block of the batch's payload.
  std::optional<std::string> psyche_context_block(std::string_view self_id);

  struct Shared;

 private:
  std::unique_ptr<Shared> shared_;
};

// ---- drift suppression ----

// `<home>/suppressions`, created when nothing is there (a failure ignored).
fs::path suppressions_dir();
// The project part of a marker's file name: ASCII letters, digits, "-" and
// "_" as they are, and, in a name that is valid UTF-8, the bytes of non-ASCII
// characters; every other byte as "%" and two upper-case hex digits. Distinct
// names give distinct parts, and no part holds a path separator or a dot.
std::string encode_marker_project(std::string_view project);
// suppressions_dir() / "<self_id>__<encoded project>.marker".
fs::path suppression_marker_path(std::string_view self_id, std::string_view project);
// Whether anything stands at the marker path (links followed).
bool is_suppressed(std::string_view self_id, std::string_view project);
// Writes the pair's marker, empty. Errors: "INVALID_ID:<self id>",
// "INVALID_ID:" for an empty project, "failed to create suppression dir: ...",
// "failed to write suppression marker: ...".
common::Status<std::string> suppress_drift_result(std::string_view self_id,
                                                  std::string_view project);

// ---- pending drop-file sections ----

// For each drop file `<cwd>/.claude/<self_id>-commune.md`, then
// `-signoff.md`, the section "\n## Pending Commune (written <mtime>)\n<body>"
// (a final line feed supplied): appended to the agent's `live_context.md`
// unless that file holds the very section already, and then to `out` unless
// `out` holds it already. Needs the agent's worktree: without it nothing is
// written, and a red line on standard error tells of each section held back.
// Gives whether a section was added to `out`; drop files are never touched.
common::Result<bool, std::string> append_pending_sections(std::string& out, const fs::path& cwd,
                                                          std::string_view self_id);

// ---- post-signoff amendment ----

struct AmendSignoffOutcome {
  bool amended = true;
};

// Appends "## Post-Signoff Amendment (<local time>)", the current folder's
// front matter and the trimmed message to the agent's `live_context.md` in its
// worktree (one blank line after the old text, whose trailing white space
// goes), moves the commune cursor, updates the tracked agent record and
// commits. Errors: "INVALID_ID:<id>", "empty amendment body", the worktree's
// failure (nothing written), "NO-CONTEXT:<id> (nothing to amend — no stored
// context)", "failed to read context file: ...", "failed to write amended
// context: ...". A failed commit is a warning (the first of the process only).
common::Result<AmendSignoffOutcome, std::string> amend_signoff_result(std::string_view self_id,
                                                                      std::string_view message);

// ---- psyche status ----

// status_dir() / "<self_id>.json".
fs::path psyche_status_path(std::string_view self_id);
// Replaces the file whole (through a temporary sibling); failures dropped.
void write_psyche_status(std::string_view self_id, const common::types::PsycheStatus& status);
// The stored status; nothing when the file is missing, unreadable, not UTF-8
// or not a status record (a missing or repeated key, a value of the wrong
// type, text after the value).
std::optional<common::types::PsycheStatus> read_psyche_status(std::string_view self_id);
// The same two for an id checked where it came in.
void write_psyche_status(const common::id_validate::AgentId& self_id,
                         const common::types::PsycheStatus& status);
std::optional<common::types::PsycheStatus> read_psyche_status(
    const common::id_validate::AgentId& self_id);

// ---- handlers ----

// The Self of a live command: the id it was given, else the perch of the
// calling session; nothing, after "NO_PERCH: no active perch belongs to this
// session" on standard error, when there is neither.
std::optional<std::string> self_id_or_session_perch(const std::optional<std::string>& given);

// The payload on standard output, status 0. Without SELF_ID the perch of the
// calling session is used. An agent with nothing stored yet: status 0 with
// "NO-CONTEXT:<id> (no stored context)" on standard error. Status 1 with
// "TRACKED_STORE_FAILED:...", "CONTEXT_UNREADABLE:<id> (...)",
// "INVALID_ID:<id>" or "NO_PERCH: ..." on standard error.
int run_download(const cli::live_cmd::PsycheDownload& command);
// Status 0 with a status line "DRIFT_SUPPRESSED:<id> <project>"; 1 with the
// error text on standard error.
int run_suppress_drift(const cli::live_cmd::SuppressDrift& command);
// The words of the message joined by single blanks. Status 0 with a status
// line "AMENDED:<id>"; 1 with the error text on standard error.
int run_amend_signoff(const cli::live_cmd::AmendSignoff& command);

}  // namespace live::context
