#pragma once
// The remembered answers of the hook-side perch look-ups: which perch folder
// belonged to which owning Claude Code process, and which one recorded which
// Claude Code session id, when each was last looked up.
// Every hook start asks that question, and without the answers it would read
// every perch record of the home. An answer is only a hint: whoever takes one
// checks it against the perch record before trusting it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace common::session_cache {

struct Entry {
  // The question: the owning process, or, when `session` is not empty, the
  // session id a perch record holds (and `owner` is not used).
  platform::Pid owner = 0;
  // The perch folder relative to the kezery folder, "/"-joined: "<name>" or
  // "<parent>/nested/<name>"; empty for the answer "no perch".
  std::string folder;
  // For the answer "no perch": the perch-change signal as it read before the
  // search that gave it. That answer holds while the signal reads the same.
  std::string no_perch_at = {};
  std::string session = {};

  bool operator==(const Entry&) const = default;
};

// The file's name in the kezery folder.
inline constexpr std::string_view kFileName = ".session-cache";

// The file in the kezery folder `kezery`.
std::filesystem::path file_in(const std::filesystem::path& kezery);

// Removes the file from the home's kezery folder; failures are ignored.
void clear();

// How many answers the file keeps; the oldest go first.
inline constexpr std::size_t kMaxEntries = 64;

// The file's text: one line per entry, in order: "<owner> <folder>", or
// "<owner> /none <signal>" for the answer "no perch" (no folder text begins
// with "/"), or "session=<session id> <folder>" for a session's perch. A
// "no perch" entry whose signal, or a session entry whose id, is empty or
// holds a blank or a line break is left out; a session entry has no "no
// perch" form.
std::string format(const std::vector<Entry>& entries);
// The entries of such a text. A line that is not of that form, whose folder
// is not one of the two perch shapes above, or whose signal or session id is
// empty or holds a blank, is skipped, so a damaged or foreign file yields fewer answers,
// never a path outside the folder.
std::vector<Entry> parse(std::string_view text);

// The entries of the cache file; none when it is missing or unreadable.
std::vector<Entry> read(const std::filesystem::path& file);
// Replaces the file with these entries (the newest kMaxEntries). Failures
// are ignored: a lost answer only costs the next look-up a full search. For
// the same reason the file is not flushed to the disk: after a crash it may
// come back older or empty, and the owners it names are gone by then.
void write(const std::filesystem::path& file, const std::vector<Entry>& entries);

// The folder text of a perch folder below `kezery`, when it has one of the
// two perch shapes; nothing otherwise.
std::optional<std::string> folder_text(const std::filesystem::path& kezery,
                                       const std::filesystem::path& perch);

}  // namespace common::session_cache
