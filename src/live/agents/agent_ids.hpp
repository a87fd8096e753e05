#pragma once
// The agent-id list of a project folder: `.claude/LIVE_AGENT_IDS.json`, the
// ids of the live agents used there, when each was last touched, and the id
// last started or revived. The picker and the name resolver read it; start,
// revive, re-attach and commune bump it.
//
// Nothing is kept between calls: every operation reads or writes the file
// afresh. The writer always writes version 2; the reader also takes version 1
// (ids as bare texts) and version-2 entries without a time.
//
// A bump is a read-modify-write of the whole file, so bumps hold the lock of
// the file's folder while they run (two at once would otherwise lose one of
// the two updates), and a file that is there but cannot be taken as a list
// is kept beside it instead of being written over.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/base/result.hpp"

namespace live::agent_ids {

namespace fs = std::filesystem;

// Relative to the current folder, so that a command touches the list of the
// folder it runs in.
inline constexpr std::string_view AGENT_IDS_PATH = ".claude/LIVE_AGENT_IDS.json";

struct AgentEntry {
  std::string id;           // as the caller gave it; its form is not checked here
  std::string last_active;  // UTC "%Y-%m-%dT%H:%M:%SZ"
  bool operator==(const AgentEntry&) const = default;
};

struct AgentIdsState {
  // What the reader found: the file's own number, 1 when it gives none, 2 for
  // the empty record. The writer writes 2 whatever this holds.
  std::uint32_t version = 2;
  std::vector<AgentEntry> ids;  // in file order; never sorted or made unique here
  std::string last_used;        // the id last started or revived; empty for none
  bool operator==(const AgentIdsState&) const = default;
};

// Why an id is bumped. Start and Revive also make it the `last_used` id.
enum class BumpEvent { Start, Revive, Reattach, Commune, EchoCommune };

// The list at `path`. Never fails: a missing or unreadable file gives the
// empty record silently; text that is not JSON gives it too, with the line
// "[agent_ids] malformed JSON at <path>: <reason> — treating as empty" on
// standard error. Entries read without a time get the file's modification
// time (the Unix epoch when that cannot be read or lies before 1970).
AgentIdsState read_from(const fs::path& path);

// The text of the list as written: version 2, two-space pretty JSON, no final
// line feed.
std::string render(const AgentIdsState& state);

// Makes the file's folder and its missing parents, then replaces the file
// with render(state) through a temporary sibling and a rename.
common::Status<std::error_code> write_to(const fs::path& path, const AgentIdsState& state);

// Refreshes the id's first entry (or appends one) with the current time,
// moves `last_used` for Start and Revive, and writes the list back, all under
// the lock of the file's folder. A file that does not read as a list (not
// UTF-8, not JSON, not a JSON object) is first kept beside it as
// `LIVE_AGENT_IDS.json.corrupt.<unix seconds>`; one that cannot be read at
// all, or kept aside, is left alone and nothing is written. Reports nothing.
void bump(const fs::path& path, std::string_view id, BumpEvent event);
// bump of each of `ids` in order, in one read and one write of the list (a
// session start that re-attaches many agents); nothing for no ids.
void bump_all(const fs::path& path, const std::vector<std::string>& ids, BumpEvent event);

// The Unix seconds of an RFC 3339 date-time; 0 for any other text.
std::int64_t iso_to_epoch(std::string_view text);
// The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string current_iso_utc();

}  // namespace live::agent_ids
