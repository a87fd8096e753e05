#pragma once
// Perch folders as the rest of the tool sees them: whether a perch is online,
// which perches exist, whether a folder may be removed yet, the sweep of a Self
// agent's dead worker perches, the soft stop, and the perch of the calling
// Claude Code process.
//
// Nothing here reports an error or prints: a file that cannot be read or
// removed makes a perch offline, leaves it out of the listing, or leaves it in
// place. Only kezery_dir may end the process, when the kezery folder cannot be
// made.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/base/result.hpp"
#include "common/records/types.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace common::perches {

namespace fs = std::filesystem;

// The folders directly inside `folder`, in the file system's listing order;
// entries that cannot be read and entries that are not folders (after
// following links) are left out, and a folder that cannot be listed gives
// none.
std::vector<fs::path> subfolders(const fs::path& folder);

// The entry's own name when it is non-empty UTF-8.
std::optional<std::string> utf8_name(const fs::path& path);

// True when the folder holds `ready`, its `info.json` reads whole as UTF-8 and
// parses as a perch record, and the record's pid is a text (such as "BUSY") or
// the id of a live process; a worker perch (state working, pid 0) is judged
// by its parent_pid instead.
bool is_perch_online_at(const fs::path& perch);
// The same for the flat perch folder of `id` (never a nested one).
bool is_perch_online(std::string_view id);

// One listed perch.
struct PerchEntry {
  std::string name;  // the perch folder's own name, not the record's kez_id
  types::InfoJson info;
  fs::path path;  // <kezery>/<name> or <kezery>/<parent>/nested/<name>
};

// Every flat perch and every perch nested one level below a top-level folder,
// in the order the file system lists them: each top-level folder's own entry,
// then the entries of its `nested` folder. A folder whose record is missing,
// unreadable or malformed, or whose name is not UTF-8, is left out. A flat
// entry of the same name as a nested one is dropped.
std::vector<PerchEntry> enumerate_perches();

// The same listing less the perches whose record text `may_match` turns
// down: those records are read but never parsed, which is most of what a
// listing costs. A nested perch that is turned down still drops a flat entry
// of its name, as it does in the whole listing.
using RecordTextFilter = std::function<bool(std::string_view record_text)>;
std::vector<PerchEntry> enumerate_perches_where(const RecordTextFilter& may_match);

// One listed perch as the walk of the kezery folder meets it, without a
// path built for it: the texts last only for the call it is handed to, and
// the record may be moved out.
struct ListedPerch {
  // The perch folder's path text below the kezery folder: its name, or for
  // a nested perch its parent's, "nested" and its own, joined by the host's
  // separator.
  std::string_view below;
  std::string_view name;
  std::string_view parent;  // the folder it is nested in; empty for a flat perch
  types::InfoJson& info;
};
// Hands `take` each perch that enumerate_perches_where(may_match) lists, in
// the same order, the kezery folder reached through `held`, a HeldFolder
// made for it that the caller keeps for what it looks at next.
void for_each_listed_perch(const platform::fs::HeldFolder& held, const RecordTextFilter& may_match,
                           const std::function<void(ListedPerch&)>& take);
// is_perch_online_at for a listed perch, named by its path text `below` the
// held folder, whose record the caller has just read: judged by that record,
// without reading it again.
bool is_perch_online_below(const platform::fs::HeldFolder& held, std::string_view below,
                           const types::InfoJson& info);

// Appends the perch at `folder` to `listing` when its record reads and parses
// and its name is UTF-8; otherwise leaves the listing as it is.
void push_perch_entry(const fs::path& folder, std::vector<PerchEntry>& listing);

// The perch-change signal, the file `.perch-change` of the kezery folder. A
// hook whose session owns no perch remembers that answer together with the
// signal it read before it searched, and gives it again without a search
// while the signal reads the same. So every change that can make a perch
// appear to that search (a record written, a `ready` marker made, a nested
// perch removed that hid a flat one of its name) moves the signal once the
// change is in place: each move writes a text that no earlier move wrote.
// When it cannot be written it is removed, which nobody trusts.
void note_perch_change();
// The signal as it reads now; a home without one yet gets one first. Nothing
// when it can be neither read nor made.
std::optional<std::string> perch_change_signal();

// Replaces a perch record (a perch folder's `info.json`) with `text`, whole,
// then moves the signal. Every writer of perch records goes through here.
Status<std::error_code> write_perch_record(const fs::path& record, std::string_view text);
// Makes the perch's `ready` marker, then moves the signal; true when the
// marker exists.
bool mark_perch_ready(const fs::path& perch);

// How long a folder without `info.json` is protected from removal, as a perch
// being created: 30 seconds unless the calling thread set its own window.
inline constexpr std::uint64_t kGraceWindowSeconds = 30;
// Sets (or, with nothing, clears) the calling thread's own grace window; other
// threads keep theirs. A window of 0 makes every folder removable.
void set_grace_window_override(std::optional<std::uint64_t> seconds);

// False only for a folder without `info.json` modified less than one grace
// window ago; unreadable metadata and a modified time in the future give true.
bool safe_to_remove(const fs::path& perch);

// Removes, with their contents, the offline worker perches of `self_id` that
// are safe to remove: nested `<kezery>/<self_id>/nested/<self_id>-w<N>`, and
// flat `<kezery>/<self_id>-w<N>` of the older layout (the id, "-w" and digits,
// nothing else). Returns how many were removed. An id that does not pass
// validate_id removes nothing.
std::uint32_t sweep_own_orphaned_workers(std::string_view self_id);

// Takes a perch out of service: removes `ready`, `poison`, `.idle-ready`,
// `.has-messages` and every `inbox/*.msg` file, ignoring each failure. The
// record, the folder and every other file stay.
void soft_stop_perch(const fs::path& perch);

}  // namespace common::perches
