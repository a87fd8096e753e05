/*
 * Works out from Self's perch record the one path where a drop of a given kind may lie, and tests
 * a path named elsewhere against it, reading the record afresh at each call.
 */
#include "live/wrapper/drop_path.hpp"

#include <string>
#include <system_error>

#include "common/home/kezery.hpp"
#include "common/msg/drop_files.hpp"
#include "common/records/types.hpp"
#include "platform/path_text.hpp"

namespace live::wrapper {

namespace fs = std::filesystem;

std::optional<fs::path> expected_drop_path(std::string_view self_id, std::string_view kind) {
  const auto info = common::types::read_info_at(common::kezery::perch_dir(self_id));
  if (!info || !info->cwd || info->cwd->empty()) return std::nullopt;
  const auto drop_dir = common::drop_files::project_drop_dir(platform::path_from_utf8(*info->cwd));
  if (!drop_dir) return std::nullopt;
  std::error_code ec;
  // Only the folder is resolved and has to exist; the drop itself may be absent, and its name is
  // joined on unresolved.
  const auto folder = fs::canonical(*drop_dir, ec);
  if (ec) return std::nullopt;
  return folder / (std::string(self_id) + "-" + std::string(kind) + ".md");
}

bool is_self_drop_path(std::string_view self_id, std::string_view kind, const fs::path& path) {
  const auto expected = expected_drop_path(self_id, kind);
  if (!expected || !path.is_absolute() || path.filename() != expected->filename()) return false;
  std::error_code ec;
  // symlink_status does not follow a link, so a link fails here even when it points to a regular
  // file, as does a missing file.
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return false;
  const auto folder = fs::canonical(path.parent_path(), ec);
  return !ec && folder == expected->parent_path();
}

}  // namespace live::wrapper
