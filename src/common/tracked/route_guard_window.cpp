/*
 * Looks up one integer setting in the project's JSON configuration; each failure on the way falls
 * back to the same default, so callers cannot tell a missing setting from a broken one.
 */
#include "common/tracked/route_guard_window.hpp"

#include "common/base/json.hpp"
#include "common/base/text_file.hpp"

namespace common::route_guard_window {

namespace {

constexpr std::int64_t kDefaultWindowSecs = 60;

}  // namespace

// An empty folder leaves the joined path relative, so it resolves against the current folder.
std::int64_t read_route_guard_window_secs() { return read_route_guard_window_secs_in({}); }

std::int64_t read_route_guard_window_secs_in(const std::filesystem::path& folder) {
  auto text = text_file::read_text_file(folder / ".planning" / "config.json",
                                        text_file::FileKind::RouteGuardConfig);
  if (!text) return kDefaultWindowSecs;
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return kDefaultWindowSecs;
  auto it = parsed->find("route_guard_window_secs");
  if (it == parsed->end()) return kDefaultWindowSecs;
  return json::read_i64(*it).value_or(kDefaultWindowSecs);
}

}  // namespace common::route_guard_window
