#include "live/agents/agent_ids.hpp"

#include <chrono>
#include <cstdio>
#include <optional>

#include "common/base/json.hpp"
#include "common/base/text_file.hpp"
#include "common/base/time.hpp"
#include "common/home/atomic_write.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"

namespace live::agent_ids {

namespace {

using common::json::Json;

// Bumps take milliseconds; a holder that keeps the lock longer is stuck, and
// the bump goes on without it rather than wait for good.
constexpr std::chrono::milliseconds kLockLimit{10000};

// What the file held, as a bump has to tell it apart.
enum class Found {
  Missing,     // no file
  Unreadable,  // there, but its bytes could not be read (a folder, access denied)
  NotAList,    // read, but not UTF-8, not JSON or not a JSON object
  List,
};

struct Loaded {
  AgentIdsState state;
  Found found = Found::Missing;
};

std::string fallback_time(const fs::path& path) {
  std::error_code ec;
  const auto mtime = fs::last_write_time(path, ec);
  if (ec) return common::time::format_iso_utc(0);
  const auto sys = std::chrono::file_clock::to_sys(mtime);
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
  return common::time::format_iso_utc(secs < 0 ? 0 : secs);
}

const std::string* text_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

AgentIdsState from_object(const Json& object, const fs::path& path) {
  AgentIdsState state;
  state.version = 1;
  if (auto it = object.find("version"); it != object.end()) {
    if (auto v = common::json::read_u32(*it)) state.version = *v;
  }
  if (auto used = text_member(object, "last_used")) state.last_used = *used;
  auto ids = object.find("ids");
  if (ids == object.end() || !ids->is_array()) return state;
  std::optional<std::string> fallback;
  auto when = [&]() -> const std::string& {
    if (!fallback) fallback = fallback_time(path);
    return *fallback;
  };
  for (const auto& element : *ids) {
    if (element.is_string()) {
      state.ids.push_back({element.get<std::string>(), when()});
    } else if (element.is_object()) {
      const std::string* id = text_member(element, "id");
      if (!id || id->empty()) continue;
      const std::string* active = text_member(element, "last_active");
      state.ids.push_back({*id, active && !active->empty() ? *active : when()});
    }
  }
  return state;
}

Loaded load(const fs::path& path) {
  Loaded loaded;
  // Nothing there (a link to nothing is refused when read).
  if (platform::fs::entry_kind(path) == platform::fs::EntryKind::Missing) return loaded;
  auto text = common::text_file::read_text_file(path, common::text_file::FileKind::AgentIds);
  if (!text) {
    loaded.found = text.error() == std::errc::illegal_byte_sequence       ? Found::NotAList
                   : text.error() == std::errc::no_such_file_or_directory ? Found::Missing
                                                                          : Found::Unreadable;
    // A list far past any lawful one, or a link in its place (a repository
    // can bring either), is neither read nor replaced.
    const char* why = text.error() == std::errc::file_too_large ? "longer than any id list"
                      : text.error() == std::errc::too_many_symbolic_link_levels
                          ? "a link, not followed"
                          : nullptr;
    if (why != nullptr) {
      std::string line = "[agent_ids] " + platform::path_utf8(path) + " is " + why +
                         " \u2014 not read, and left as it is\n";
      std::fputs(line.c_str(), stderr);
    }
    return loaded;
  }
  auto parsed = common::json::parse(*text);
  if (!parsed) {
    std::string line = "[agent_ids] malformed JSON at " + platform::path_utf8(path) + ": " +
                       parsed.error() + " \u2014 treating as empty\n";
    std::fputs(line.c_str(), stderr);
    loaded.found = Found::NotAList;
    return loaded;
  }
  if (!parsed->is_object()) {
    loaded.state.version = 1;
    loaded.found = Found::NotAList;
    return loaded;
  }
  loaded.state = from_object(*parsed, path);
  loaded.found = Found::List;
  return loaded;
}

// The file's folder, with its missing parents. It lies in the user's project,
// so it is made as the user makes folders there (the process's umask).
std::error_code make_folder(const fs::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  return ec;
}

}  // namespace

AgentIdsState read_from(const fs::path& path) { return load(path).state; }

std::string render(const AgentIdsState& state) {
  Json ids = Json::array();
  for (const auto& entry : state.ids) {
    Json e = Json::object();
    e["id"] = entry.id;
    e["last_active"] = entry.last_active;
    ids.push_back(std::move(e));
  }
  Json out = Json::object();
  out["version"] = 2;
  out["ids"] = std::move(ids);
  out["last_used"] = state.last_used;
  return common::json::dump_pretty(out);
}

common::Status<std::error_code> write_to(const fs::path& path, const AgentIdsState& state) {
  if (auto ec = make_folder(path)) return common::err(ec);
  return common::atomic_write::atomic_write_string(path, render(state));
}

void bump(const fs::path& path, std::string_view id, BumpEvent event) {
  bump_all(path, {std::string(id)}, event);
}

void bump_all(const fs::path& path, const std::vector<std::string>& ids, BumpEvent event) {
  if (ids.empty()) return;
  if (make_folder(path)) return;
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // Without the lock (a stuck holder) the bump still replaces the file whole;
  // at worst a concurrent bump's update is lost, never the file.
  auto lock = platform::lock_folder(folder, kLockLimit);

  Loaded loaded = load(path);
  if (loaded.found == Found::Unreadable) return;
  if (loaded.found == Found::NotAList) {
    if (!common::atomic_write::keep_aside(path)) return;
    loaded.state = AgentIdsState{};
  }
  AgentIdsState& state = loaded.state;
  const std::string now = current_iso_utc();
  for (const auto& id : ids) {
    bool found = false;
    for (auto& entry : state.ids) {
      if (entry.id == id) {
        entry.last_active = now;
        found = true;
        break;
      }
    }
    if (!found) state.ids.push_back({id, now});
    if (event == BumpEvent::Start || event == BumpEvent::Revive) state.last_used = id;
  }
  state.version = 2;
  (void)write_to(path, state);
}

std::int64_t iso_to_epoch(std::string_view text) {
  return common::time::parse_rfc3339(text).value_or(0);
}

std::string current_iso_utc() { return common::time::now_iso_utc(); }

}  // namespace live::agent_ids
