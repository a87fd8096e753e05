/*
 * Text and program copies are first written whole under a temporary name in the target's own
 * folder, then put in place by a single file system step: a rename, or a hard link where an
 * existing target must win. A failure before that step therefore leaves the target as it was.
 * Temporary names come from the process id and a counter shared by the whole process. keep_aside
 * works the other way round, moving an existing file off to a free name.
 */
#include "common/home/atomic_write.hpp"

#include <atomic>
#include <cstdint>
#include <string>

#include "common/base/time.hpp"
#include "common/base/utf8.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"

namespace common::atomic_write {

namespace fs = std::filesystem;

namespace {

// A leftover of a writer that died with this process's id and count is passed
// over rather than removed; this many names are tried.
constexpr int kNameAttempts = 64;

// Atomic because threads may write at once: fetch_add hands each call its own number, and a failed
// attempt uses one up too.
std::atomic<std::uint64_t> g_writes{0};

std::string stem_name(const fs::path& target) {
  std::string name = platform::file_name_utf8(target);
  if (name.empty() || name == "." || name == ".." || !utf8::is_valid(name)) return "epoch";
  return name;
}

fs::path next_temp_sibling(const fs::path& target, const std::string& stem) {
  std::string name = stem + ".tmp." + std::to_string(platform::current_pid()) + "." +
                     std::to_string(g_writes.fetch_add(1));
  return target.parent_path() / platform::path_from_utf8(name);
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

Status<std::error_code> atomic_write_string(const fs::path& target, std::string_view text,
                                            Flush flush) {
  const std::string stem = stem_name(target);
  std::error_code ec = std::make_error_code(std::errc::file_exists);
  fs::path temp;
  // The error starts as file_exists only to let the loop begin. A taken name leads to another try
  // with the next number; success or any other error ends it. After 64 taken names file_exists is
  // still set and goes to the caller.
  for (int attempt = 0; attempt < kNameAttempts && ec == std::errc::file_exists; ++attempt) {
    temp = next_temp_sibling(target, stem);
    ec = flush == Flush::Yes ? platform::fs::write_new_file_synced(temp, text)
                             : platform::fs::write_new_file(temp, text);
  }
  if (ec) {
    // A name taken by someone else is not ours to remove.
    if (ec != std::errc::file_exists) remove_quietly(temp);
    return err(ec);
  }
  if (auto renamed = platform::fs::rename_over(temp, target)) {
    remove_quietly(temp);
    return err(renamed);
  }
  return Unit{};
}

Status<std::error_code> atomic_copy_program(const fs::path& source, const fs::path& target) {
  const fs::path temp = next_temp_sibling(target, stem_name(target));
  std::error_code ec = platform::fs::copy_file_over(source, temp);
  if (!ec) {
    const auto perms = fs::status(source, ec).permissions();
    if (!ec) {
      // Done on the temporary, so the program appears at the target with its final bits: 0775 on
      // the source becomes 0755 here.
      fs::permissions(temp, perms & ~(fs::perms::group_write | fs::perms::others_write), ec);
    }
  }
  if (!ec) ec = platform::fs::replace_program_file(temp, target);
  if (ec) {
    remove_quietly(temp);
    return err(ec);
  }
  return Unit{};
}

bool create_exclusive(const fs::path& target, std::string_view text) {
  const std::string stem = stem_name(target);
  std::error_code ec = std::make_error_code(std::errc::file_exists);
  fs::path temp;
  for (int attempt = 0; attempt < kNameAttempts && ec == std::errc::file_exists; ++attempt) {
    temp = next_temp_sibling(target, stem);
    ec = platform::fs::write_new_file_synced(temp, text);
  }
  if (ec) {
    if (ec != std::errc::file_exists) remove_quietly(temp);
    return false;
  }
  // A link fails on a taken name where a rename could replace it, so of several callers one
  // succeeds. Afterwards the file has two names, and removing the temporary one leaves the content
  // under the target; that removal keeps its own error code, so `ec` still tells how the link
  // went.
  fs::create_hard_link(temp, target, ec);
  remove_quietly(temp);
  return !ec;
}

bool keep_aside(const fs::path& file) {
  const std::string base =
      platform::file_name_utf8(file) + ".corrupt." + std::to_string(common::time::now_unix());
  for (int n = 0; n < 100; ++n) {
    fs::path aside = file.parent_path() /
                     platform::path_from_utf8(n == 0 ? base : base + "." + std::to_string(n));
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link also counts as taken. A name that
    // cannot be examined is skipped as well, since it is not known to be free.
    if (fs::exists(fs::symlink_status(aside, ec)) ||
        (ec && ec != std::errc::no_such_file_or_directory)) {
      continue;
    }
    // The first free name gets the only rename; if that fails, no further name is tried.
    return !platform::fs::rename_over(file, aside);
  }
  return false;
}

}  // namespace common::atomic_write
