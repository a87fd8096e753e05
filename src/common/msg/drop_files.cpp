/*
 * Locates a project's drop files, fingerprints their state and reads their bodies. scan_drop_files
 * chains the steps: the folder check, the joined path, the version, then the canonical path. No
 * state is kept, so an answer holds only for the moment of the call.
 */
#include "common/msg/drop_files.hpp"

#include "common/base/text_file.hpp"
#include "common/home/kezery.hpp"
#include "common/msg/frame.hpp"
#include "platform/fs.hpp"

namespace common::drop_files {

namespace fs = std::filesystem;

std::optional<fs::path> project_drop_dir(const fs::path& project) {
  fs::path dir = project / ".claude";
  std::error_code ec;
  // symlink_status does not follow a link, so a linked folder shows as a link and fails the test;
  // a missing one fails it too, without throwing.
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return std::nullopt;
  return dir;
}

std::optional<fs::path> project_drop_file(const fs::path& project, std::string_view id,
                                          std::string_view kind) {
  auto dir = project_drop_dir(project);
  if (!dir) return std::nullopt;
  return *dir / (std::string(id) + "-" + std::string(kind) + ".md");
}

std::optional<DropVersion> drop_version(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
  const auto origin = platform::fs::file_origin(path);
  if (!origin) return std::nullopt;
  DropVersion version;
  version.device = origin->device;
  version.file_id = origin->file_id;
  // Size and time are asked by path again, so a file removed meanwhile gives nothing instead of a
  // half-filled version.
  version.size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  version.written = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return version;
}

fs::path taken_drop_file(const fs::path& drop) {
  fs::path taken = drop;
  // Appends to the name itself, where "/" would add a path component: "alpha-commune.md" becomes
  // "alpha-commune.md.taken".
  taken += ".taken";
  return taken;
}

std::uint64_t max_drop_bytes() { return common::frame::kMaxBodyLength; }

static_assert(common::frame::kMaxBodyLength ==
              common::text_file::rule_of(common::text_file::FileKind::DropFile).max_bytes);
static_assert(common::frame::kMaxBodyLength == common::text_file::kMessageBytes);

common::Result<std::string, std::error_code> read_drop_body(const fs::path& path) {
  return common::text_file::read_text_file(path, common::text_file::FileKind::DropFile);
}

std::vector<DropEntry> scan_drop_files(const fs::path& dir, std::string_view id) {
  std::vector<DropEntry> found;
  for (const char* kind : {"commune", "signoff"}) {
    const auto candidate = project_drop_file(dir, id, kind);
    // The folder check does not depend on the kind, so the second kind would fail as well.
    if (!candidate) break;
    const auto version = drop_version(*candidate);
    if (!version) continue;
    std::error_code ec;
    fs::path resolved = fs::canonical(*candidate, ec);
    if (ec) resolved = *candidate;
    found.push_back({kind, common::kezery::to_forward_slash(resolved), *version});
  }
  return found;
}

}  // namespace common::drop_files
