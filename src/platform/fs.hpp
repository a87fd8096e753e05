#pragma once
// File-system calls the standard library does not offer: owner-only folders
// and files, and writes that reach the disk before they are renamed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform::fs {

// Creates the folder and every missing level above it, each readable by the
// owner only. An existing folder (also one made a moment ago by another
// process) is success.
std::error_code make_private_dirs(const std::filesystem::path& path);

// Creates `path`, which must not exist, owner-only, writes `data`, and flushes
// it to the disk before closing.
std::error_code write_new_file_synced(const std::filesystem::path& path, std::string_view data);
// The same without the flush, for files whose loss in a crash costs nothing.
std::error_code write_new_file(const std::filesystem::path& path, std::string_view data);
// Writes `data` over the start of the regular file `path` (made owner-only
// when missing; a link there is not followed) and cuts the file to its
// length. Nothing is flushed, and a reader meanwhile may meet the old text,
// the new one or a mix of the two: for a small file whose readers can tell a
// whole text, where a new file renamed over the old one would each time make
// a file and free the old one's blocks.
std::error_code overwrite_file(const std::filesystem::path& path, std::string_view data);

// Which files a whole-file read takes.
enum class ReadKinds {
  // Regular files only: a pipe or device gives invalid_argument without being
  // read, so that a reader of its own state files is never left waiting.
  RegularOnly,
  // Also pipes and devices, read to their end (waiting for a writer), for a
  // file a user names.
  AnyButFolders,
};

// Whether `path` (links followed) is a regular file that neither its group
// nor others may write: a file anyone else could have put there is never run
// or trusted as ours.
bool is_owner_only_writable_file(const std::filesystem::path& path);

// Whether the regular file `top`/`below` and every entry on the way down to
// it, `top` included, are the user's own and no one else's to change: none
// is a link (on Windows, no reparse point at all), each is owned by the user
// this process runs as or by the system's administrators (root; on Windows
// the Administrators group or SYSTEM), and none may be written by anyone
// else (no group or other write bit; on Windows, no grant of a right to
// change it to anyone but those). `below` is a relative path of plain names
// ("." and ".." give false). False when any entry cannot be looked at.
bool is_private_file_below(const std::filesystem::path& top, const std::filesystem::path& below);

// Whether the entry at `path` itself (a link is not followed) belongs to the
// user this process runs as, as git judges a repository's owner (on Windows
// also: to the administrators, while this process acts as one). False when
// its metadata cannot be read.
bool is_owned_by_current_user(const std::filesystem::path& path);

// What stands at a path itself: a link there (on Windows also a junction) is
// told as one and not followed.
enum class EntryKind {
  Missing,  // nothing there
  Link,
  Folder,
  Other,    // a file, a pipe, a device
  Unknown,  // there, but it could not be looked at
};
EntryKind entry_kind(const std::filesystem::path& path);

// How a whole-file read opens and bounds its file.
struct ReadOptions {
  ReadKinds kinds = ReadKinds::RegularOnly;
  // When false, a link in place of the file itself gives
  // too_many_symbolic_link_levels without anything being read (folders above
  // it are still followed).
  bool follow_links = true;
  // A file longer than this gives file_too_large and leaves `out` empty; the
  // file is read no further than one byte past the bound.
  std::optional<std::uint64_t> max_bytes;
};

// Reads the whole file at `path` into `out`; a folder gives is_a_directory.
std::error_code read_whole_file(const std::filesystem::path& path, std::string& out,
                                const ReadOptions& options);
inline std::error_code read_whole_file(const std::filesystem::path& path, std::string& out,
                                       ReadKinds kinds = ReadKinds::RegularOnly) {
  ReadOptions options;
  options.kinds = kinds;
  return read_whole_file(path, out, options);
}

// Entries named by their path texts below one folder (UTF-8, the host's
// separators; empty for the folder itself), reached without a path object:
// a listing reaches several for every perch, and building, splitting and
// copying a path each time costs more than the look itself. A HeldFolder
// keeps its folder open (on POSIX) while it lives, so that the system does
// not walk the folder's own path again for each entry; when the folder
// could not be opened, each entry is reached by its whole path.
class HeldFolder {
 public:
  explicit HeldFolder(const std::filesystem::path& folder);
  ~HeldFolder();
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;

  // The folder it was made for.
  const std::filesystem::path& path() const { return folder_; }

  // read_whole_file of the entry `below` the folder, into `out`, whose
  // storage is used again.
  std::error_code read_whole_file_below(const std::string& below, std::string& out,
                                        const ReadOptions& options) const;
  // Whether the entry can be looked at, links followed.
  bool entry_exists_below(const std::string& below) const;
  // Appends to `names` the names of the folders directly inside `below`, in
  // the file system's listing order; entries that cannot be looked at and
  // entries that are not folders (links followed) are left out, and a folder
  // that cannot be listed adds none.
  void subfolder_names_below(const std::string& below, std::vector<std::string>& names) const;

 private:
  std::filesystem::path folder_;
  int held_ = -1;  // the held folder (POSIX)
};

// Appends `data` to the file at `path` in one write, creating the file
// owner-only when it does not exist; no handle is kept. A pipe without a
// reader in its place fails at once instead of waiting for one.
std::error_code append_private(const std::filesystem::path& path, std::string_view data);

// Moves `from` over `to` in one step.
std::error_code rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the folder `path` with everything in it (links inside are removed,
// never followed) and gives the count of entries removed; 0 with no error
// when nothing is there. It is removed whole or not at all: where the system
// keeps a file that another process holds open from being deleted (Windows,
// for a database open elsewhere), nothing is removed while any file is so
// held, and the removal is tried again for a bounded time (about 1.5 s)
// before that refusal is the error.
std::uintmax_t remove_tree(const std::filesystem::path& path, std::error_code& ec);
// Moves `from` over `to`, where `to` may be the file of a program that is
// running (this very process, or others started from that file). Windows
// refuses to replace the file of a running program but lets it be renamed:
// there such a file is first moved aside, to a sibling named
// `<name>.replaced-<pid>-<n>` that the running programs go on using, and
// each later replace of `to` removes the siblings no program runs any more.
// Elsewhere the same as rename_over.
std::error_code replace_program_file(const std::filesystem::path& from,
                                     const std::filesystem::path& to);

// Copies the file `from` to `to`, replacing a file that stands there (the
// standard library's copy refuses to replace one on Windows).
std::error_code copy_file_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes `path` an existing file (empty when new, owner-only); true when it
// exists afterwards. A pipe without a reader in its place, or a folder, gives
// false at once.
bool touch(const std::filesystem::path& path);
// The same, and the file is left empty and marked modified now, for a marker
// whose time of change is watched.
bool touch_emptied(const std::filesystem::path& path);

// What identifies a file and when it was made.
struct FileOrigin {
  std::uint64_t device = 0;
  std::uint64_t file_id = 0;  // the file's number on its device
  // When the file was created, where the file system keeps that; a rewrite of
  // the file leaves it unchanged.
  std::optional<std::chrono::system_clock::time_point> birth;
};

// The origin of the file at `path` (links followed); nothing when its
// metadata cannot be read.
std::optional<FileOrigin> file_origin(const std::filesystem::path& path);

// A file opened for reading at chosen offsets, with its size when it was
// opened; closed when it goes. Readers that stop at that size agree with each
// other however the file grows meanwhile.
class PositionalReader {
 public:
  PositionalReader() = default;
  PositionalReader(const PositionalReader&) = delete;
  PositionalReader& operator=(const PositionalReader&) = delete;
  ~PositionalReader();

  // Opens `path` without waiting (a pipe without a writer opens at once and
  // has size 0); a folder gives is_a_directory.
  std::error_code open(const std::filesystem::path& path);
  std::uint64_t size() const { return size_; }
  // Reads `n` bytes at `offset`, whole; io_error when the file ends first.
  std::error_code read_at(char* buf, std::size_t n, std::uint64_t offset) const;

 private:
  std::intptr_t handle_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace platform::fs
