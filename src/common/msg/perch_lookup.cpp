#include "common/msg/perch_lookup.hpp"

#include <algorithm>
#include <system_error>

#include "common/base/id_validate.hpp"
#include "common/home/kezery.hpp"
#include "common/home/perch_pid.hpp"
#include "common/msg/session_cache.hpp"
#include "platform/path_text.hpp"

namespace common::perch_lookup {

namespace fs = std::filesystem;

namespace {

bool in_service_for_a_session(const perches::PerchEntry& entry) {
  const auto state = entry.info.state;
  if (state == types::PerchState::Psyche || state == types::PerchState::Spine ||
      state == types::PerchState::Touch || state == types::PerchState::Working) {
    return false;
  }
  std::error_code ec;
  return fs::exists(fs::status(kezery::ready_file_at(entry.path), ec));
}

// Whether the decimal `digits` stand in `text` as a whole number, not as a
// part of a longer run of digits. A record whose owner is that number holds
// it so: a JSON integer has no leading zeros, no sign and no other spelling.
bool mentions_number(std::string_view text, std::string_view digits) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  for (auto at = text.find(digits); at != std::string_view::npos; at = text.find(digits, at + 1)) {
    const auto end = at + digits.size();
    if ((at == 0 || !is_digit(text[at - 1])) && (end == text.size() || !is_digit(text[end]))) {
      return true;
    }
  }
  return false;
}

// The kez_id of the perch at `perch` when it is one the search would keep
// and `owner` owns it. A nested perch of the same name that would hide a flat
// one in the listing is not looked for: finding it takes the whole search
// this check is there to spare.
std::optional<std::string> kept_perch_of(const fs::path& perch, platform::Pid owner) {
  std::vector<perches::PerchEntry> one;
  perches::push_perch_entry(perch, one);
  if (one.empty() || !in_service_for_a_session(one.front())) return std::nullopt;
  if (one.front().info.parent_pid != owner) return std::nullopt;
  return std::move(one.front().info.kez_id);
}

}  // namespace

std::vector<perches::PerchEntry> list_self_perches() {
  std::vector<perches::PerchEntry> kept;
  for (auto& entry : perches::enumerate_perches()) {
    if (in_service_for_a_session(entry)) kept.push_back(std::move(entry));
  }
  return kept;
}

namespace {

struct Found {
  std::string id;  // the record's kez_id
  fs::path folder;
};

std::optional<Found> find_owner_perch(std::optional<platform::Pid> owner) {
  if (!owner) return std::nullopt;
  const fs::path folder = kezery::kezery_dir();
  const fs::path cache_file = session_cache::file_in(folder);
  auto entries = session_cache::read(cache_file);
  auto remembered = std::find_if(
      entries.begin(), entries.end(),
      [&](const session_cache::Entry& e) { return e.session.empty() && e.owner == *owner; });
  const bool remembered_none = remembered != entries.end() && remembered->folder.empty();
  if (remembered != entries.end() && !remembered_none) {
    const fs::path perch = folder / platform::path_from_utf8(remembered->folder);
    if (auto id = kept_perch_of(perch, *owner)) return Found{std::move(*id), perch};
  }
  // Read before the search: a perch that this search might miss moves the
  // signal after it is in place, so a "none" kept with this reading is
  // given again only as long as no such perch can have come.
  const auto signal = perches::perch_change_signal();
  if (remembered_none && signal && remembered->no_perch_at == *signal) return std::nullopt;

  // No answer, or one that no longer holds: search every perch. A record
  // whose text lacks the owner's digits cannot name it, so it is not parsed.
  const std::string digits = std::to_string(*owner);
  std::optional<perches::PerchEntry> found;
  for (auto& entry : perches::enumerate_perches_where(
           [&](std::string_view text) { return mentions_number(text, digits); })) {
    if (in_service_for_a_session(entry) && entry.info.parent_pid == owner) {
      found = std::move(entry);
      break;
    }
  }
  std::optional<session_cache::Entry> answer;
  if (found) {
    if (auto text = session_cache::folder_text(folder, found->path)) {
      answer = session_cache::Entry{*owner, std::move(*text), {}};
    }
  } else if (signal) {
    answer = session_cache::Entry{*owner, {}, *signal};
  }
  if (remembered != entries.end() || answer) {
    if (remembered != entries.end()) entries.erase(remembered);
    if (answer) entries.push_back(std::move(*answer));
    session_cache::write(cache_file, entries);
  }
  if (!found) return std::nullopt;
  return Found{std::move(found->info.kez_id), std::move(found->path)};
}

// The kept perch at `perch` when its record holds `session_id`.
std::optional<std::string> kept_perch_of_session(const fs::path& perch,
                                                 std::string_view session_id) {
  std::vector<perches::PerchEntry> one;
  perches::push_perch_entry(perch, one);
  if (one.empty() || !in_service_for_a_session(one.front())) return std::nullopt;
  if (one.front().info.session_id != session_id) return std::nullopt;
  return std::move(one.front().info.kez_id);
}

std::optional<Found> find_session_perch(std::string_view session_id) {
  // Records with no session hold the empty text; that is no answer.
  if (session_id.empty()) return std::nullopt;
  const fs::path folder = kezery::kezery_dir();
  const fs::path cache_file = session_cache::file_in(folder);
  auto entries = session_cache::read(cache_file);
  auto remembered =
      std::find_if(entries.begin(), entries.end(),
                   [&](const session_cache::Entry& e) { return e.session == session_id; });
  if (remembered != entries.end()) {
    const fs::path perch = folder / platform::path_from_utf8(remembered->folder);
    if (auto id = kept_perch_of_session(perch, session_id)) return Found{std::move(*id), perch};
  }
  std::optional<perches::PerchEntry> found;
  for (auto& entry : perches::enumerate_perches_where([&](std::string_view text) {
         return text.find(session_id) != std::string_view::npos;
       })) {
    if (in_service_for_a_session(entry) && entry.info.session_id == session_id) {
      found = std::move(entry);
      break;
    }
  }
  std::optional<std::string> text;
  if (found) text = session_cache::folder_text(folder, found->path);
  if (remembered != entries.end() || text) {
    if (remembered != entries.end()) entries.erase(remembered);
    if (text) entries.push_back({0, std::move(*text), {}, std::string(session_id)});
    session_cache::write(cache_file, entries);
  }
  if (!found) return std::nullopt;
  return Found{std::move(found->info.kez_id), std::move(found->path)};
}

// The owning Claude Code process does not change while this process runs, and
// finding it walks the process list: a hook asks several times, so once.
std::optional<platform::Pid> own_owner() {
  static const std::optional<platform::Pid> owner = platform::get_parent_pid();
  return owner;
}

}  // namespace

std::optional<std::string> find_perch_by_owner_pid(std::optional<platform::Pid> owner) {
  auto found = find_owner_perch(owner);
  if (!found) return std::nullopt;
  return std::move(found->id);
}

std::optional<std::string> find_perch_by_parent_pid() {
  return find_perch_by_owner_pid(own_owner());
}

std::optional<platform::Pid> owning_process() { return own_owner(); }

std::optional<std::string> find_perch_by_session_only(std::string_view session_id) {
  auto found = find_session_perch(session_id);
  if (!found) return std::nullopt;
  return std::move(found->id);
}

std::optional<std::string> find_perch_by_session(std::string_view session_id) {
  if (auto found = find_session_perch(session_id)) return std::move(found->id);
  if (session_id.empty()) return std::nullopt;
  auto owned = find_owner_perch(own_owner());
  if (!owned) return std::nullopt;
  perch_pid::set_record_session_id(kezery::info_file_at(owned->folder), session_id);
  return std::move(owned->id);
}

void patch_session_id(std::string_view id, std::string_view session_id) {
  // The id names the record's folder, so it must be one plain folder name.
  if (!id_validate::validate_id(id)) return;
  perch_pid::set_record_session_id(kezery::info_file(id), session_id);
}

}  // namespace common::perch_lookup
