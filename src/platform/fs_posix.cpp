#include "platform/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace platform::fs {

namespace stdfs = std::filesystem;

std::error_code make_private_dirs(const stdfs::path& path) {
  if (path.empty()) return {};
  // Walk down from the first missing level.
  std::vector<stdfs::path> missing;
  std::error_code ec;
  for (stdfs::path p = path; !p.empty(); p = p.parent_path()) {
    if (stdfs::exists(p, ec)) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return {errno, std::generic_category()};
    }
  }
  if (!stdfs::is_directory(path, ec)) {
    return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  }
  return {};
}

namespace {

// `folder`/`name` as the host's path text, as the standard library joins
// them (no separator after an empty folder or one that ends in it).
std::string joined(const stdfs::path& folder, std::string_view name) {
  const std::string& base = folder.native();
  std::string path;
  path.reserve(base.size() + 1 + name.size());
  path = base;
  if (!path.empty() && path.back() != '/' && !name.empty()) path += '/';
  path += name;
  return path;
}

std::error_code read_whole_file_at(int at, const char* path, std::string& out,
                                   const ReadOptions& options);

// Where an entry is reached from: a folder and the entry's path from there.
struct Reached {
  int at;
  const char* path;
};

// `below` the held folder as what the system is given: the held folder and
// `below` when the folder is open, else the whole path text in `whole`.
Reached reach_below(int held, const stdfs::path& folder, const std::string& below,
                    std::string& whole) {
  if (held >= 0) return {held, below.empty() ? "." : below.c_str()};
  whole = joined(folder, below);
  return {AT_FDCWD, whole.c_str()};
}

}  // namespace

std::error_code read_whole_file(const stdfs::path& path, std::string& out,
                                const ReadOptions& options) {
  return read_whole_file_at(AT_FDCWD, path.c_str(), out, options);
}

HeldFolder::HeldFolder(const stdfs::path& folder) : folder_(folder) {
  held_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

HeldFolder::~HeldFolder() {
  if (held_ >= 0) ::close(held_);
}

std::error_code HeldFolder::read_whole_file_below(const std::string& below, std::string& out,
                                                  const ReadOptions& options) const {
  std::string whole;
  const Reached r = reach_below(held_, folder_, below, whole);
  return read_whole_file_at(r.at, r.path, out, options);
}

bool HeldFolder::entry_exists_below(const std::string& below) const {
  std::string whole;
  const Reached r = reach_below(held_, folder_, below, whole);
  struct stat st;
  return ::fstatat(r.at, r.path, &st, 0) == 0;
}

void HeldFolder::subfolder_names_below(const std::string& below,
                                       std::vector<std::string>& names) const {
  std::string whole;
  const Reached r = reach_below(held_, folder_, below, whole);
  const int fd = ::openat(r.at, r.path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    bool folder_entry = entry->d_type == DT_DIR;
    // A link, or a file system that does not say, is looked at itself.
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      struct stat st;
      folder_entry = ::fstatat(::dirfd(dir), entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    if (folder_entry) names.emplace_back(name);
  }
  ::closedir(dir);
}

namespace {

std::error_code read_whole_file_at(int at, const char* path, std::string& out,
                                   const ReadOptions& options) {
  out.clear();
  const bool regular_only = options.kinds == ReadKinds::RegularOnly;
  // Non-blocking when only regular files are taken, so that opening a pipe
  // that has no writer returns at once.
  int fd = ::openat(at, path,
                    O_RDONLY | O_CLOEXEC | O_NOCTTY | (regular_only ? O_NONBLOCK : 0) |
                        (options.follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) return {errno, std::generic_category()};
  // One byte past the bound is enough to tell that the file is longer.
  const std::uint64_t bound = options.max_bytes.value_or(UINT64_MAX);
  const std::size_t read_cap =
      bound >= SIZE_MAX - 1 ? SIZE_MAX : static_cast<std::size_t>(bound) + 1;
  std::error_code result;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    result = {errno, std::generic_category()};
  } else if (S_ISDIR(st.st_mode)) {
    result = std::make_error_code(std::errc::is_a_directory);
  } else if (regular_only && !S_ISREG(st.st_mode)) {
    result = std::make_error_code(std::errc::invalid_argument);
  } else if (static_cast<std::uint64_t>(st.st_size) > bound) {
    result = std::make_error_code(std::errc::file_too_large);
  } else if (st.st_size > 0) {
    // Read until the end all the same: the file may have grown.
    const std::size_t chunk = std::min(static_cast<std::size_t>(st.st_size) + 1, read_cap);
    std::size_t used = 0;
    while (used < read_cap) {
      if (out.size() - used < chunk) out.resize(std::min(used + chunk, read_cap));
      ssize_t n = ::read(fd, out.data() + used, out.size() - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        result = {errno, std::generic_category()};
        break;
      }
      if (n == 0) break;
      const bool short_read = static_cast<std::size_t>(n) < out.size() - used;
      used += static_cast<std::size_t>(n);
      // A regular file returns less than was asked only at its end, so the
      // read that would return nothing is left out.
      if (short_read && S_ISREG(st.st_mode)) break;
    }
    if (!result && used > bound) result = std::make_error_code(std::errc::file_too_large);
    out.resize(result ? 0 : used);
  } else {
    // The kernel's own files (and pipes) report no size. They are read through
    // a buffer on the stack, so that each start of a hook, which reads a few
    // of them, does not fill and throw away pages of string first.
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        result = {errno, std::generic_category()};
        break;
      }
      if (n == 0) break;
      out.append(chunk, static_cast<std::size_t>(n));
      if (out.size() > bound) {
        result = std::make_error_code(std::errc::file_too_large);
        break;
      }
    }
    if (result) out.clear();
  }
  ::close(fd);
  return result;
}

// Writes all of `data` at the descriptor's offset.
std::error_code write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code write_new(const stdfs::path& path, std::string_view data, bool sync) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code result = write_all(fd, data);
  if (!result && sync && ::fsync(fd) != 0) result = {errno, std::generic_category()};
  if (::close(fd) != 0 && !result) result = {errno, std::generic_category()};
  return result;
}

}  // namespace

std::error_code write_new_file_synced(const stdfs::path& path, std::string_view data) {
  return write_new(path, data, true);
}

std::error_code write_new_file(const stdfs::path& path, std::string_view data) {
  return write_new(path, data, false);
}

std::error_code overwrite_file(const stdfs::path& path, std::string_view data) {
  // Not waiting on a pipe put in the file's place.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code result;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    result = {errno, std::generic_category()};
  } else if (!S_ISREG(st.st_mode)) {
    result = std::make_error_code(std::errc::invalid_argument);
  }
  if (!result) result = write_all(fd, data);
  if (!result && ::ftruncate(fd, static_cast<off_t>(data.size())) != 0) {
    result = {errno, std::generic_category()};
  }
  if (::close(fd) != 0 && !result) result = {errno, std::generic_category()};
  return result;
}

std::error_code append_private(const stdfs::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code result = write_all(fd, data);
  ::close(fd);
  return result;
}

std::error_code rename_over(const stdfs::path& from, const stdfs::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
  return {};
}

// A rename replaces the name only: a program that runs the old file keeps
// it until it ends.
std::error_code replace_program_file(const stdfs::path& from, const stdfs::path& to) {
  return rename_over(from, to);
}

std::error_code copy_file_over(const stdfs::path& from, const stdfs::path& to) {
  std::error_code ec;
  stdfs::copy_file(from, to, stdfs::copy_options::overwrite_existing, ec);
  return ec;
}

namespace {

// Non-blocking, so that a pipe in the file's place fails at once (it has no
// reader) instead of waiting for one.
bool open_for_touch(const stdfs::path& path, int extra_flags) {
  int fd = ::open(path.c_str(),
                  O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extra_flags, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

bool touch(const stdfs::path& path) { return open_for_touch(path, 0); }

bool touch_emptied(const stdfs::path& path) { return open_for_touch(path, O_TRUNC); }

std::optional<FileOrigin> file_origin(const stdfs::path& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &sx) != 0) return std::nullopt;
  FileOrigin origin;
  origin.device = (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  origin.file_id = sx.stx_ino;
  if (sx.stx_mask & STATX_BTIME) {
    origin.birth = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(sx.stx_btime.tv_sec) +
            std::chrono::nanoseconds(sx.stx_btime.tv_nsec)));
  }
  return origin;
}

bool is_owner_only_writable_file(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool is_private_file_below(const stdfs::path& top, const stdfs::path& below) {
  std::vector<stdfs::path> names;
  if (below.is_absolute() || below.has_root_path()) return false;
  for (const auto& name : below) {
    if (name.empty() || name == "." || name == "..") return false;
    names.push_back(name);
  }
  if (names.empty()) return false;
  const uid_t me = ::geteuid();
  // lstat: a link is neither a folder nor a regular file, so it fails here
  // whatever it points to.
  const auto private_entry = [me](const stdfs::path& path, bool folder) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
    if (st.st_uid != me && st.st_uid != 0) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  };
  stdfs::path at = top;
  if (!private_entry(at, true)) return false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    at /= names[i];
    if (!private_entry(at, i + 1 < names.size())) return false;
  }
  return true;
}

// A file held open here stands in nobody's way: each entry goes at once.
std::uintmax_t remove_tree(const stdfs::path& path, std::error_code& ec) {
  return stdfs::remove_all(path, ec);
}

bool is_owned_by_current_user(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return st.st_uid == ::geteuid();
}

EntryKind entry_kind(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? EntryKind::Missing : EntryKind::Unknown;
  }
  if (S_ISLNK(st.st_mode)) return EntryKind::Link;
  return S_ISDIR(st.st_mode) ? EntryKind::Folder : EntryKind::Other;
}

PositionalReader::~PositionalReader() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::error_code PositionalReader::open(const stdfs::path& path) {
  // Non-blocking, so that a pipe without a writer cannot hold the reader; a
  // regular file reads the same either way.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return {errno, std::generic_category()};
  struct stat st {};
  std::error_code result;
  if (::fstat(fd, &st) != 0) {
    result = {errno, std::generic_category()};
  } else if (S_ISDIR(st.st_mode)) {
    result = std::make_error_code(std::errc::is_a_directory);
  }
  if (result) {
    ::close(fd);
    return result;
  }
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = fd;
  size_ = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  return {};
}

std::error_code PositionalReader::read_at(char* buf, std::size_t n, std::uint64_t offset) const {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r =
        ::pread(static_cast<int>(handle_), buf + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return {errno, std::generic_category()};
    if (r == 0) return std::make_error_code(std::errc::io_error);
    got += static_cast<std::size_t>(r);
  }
  return {};
}

}  // namespace platform::fs
