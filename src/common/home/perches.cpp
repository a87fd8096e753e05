#include "common/home/perches.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <system_error>

#include "common/base/id_validate.hpp"
#include "common/base/text_file.hpp"
#include "common/base/unique_token.hpp"
#include "common/base/utf8.hpp"
#include "common/home/atomic_write.hpp"
#include "common/home/kezery.hpp"
#include "common/home/list_filter.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"

namespace common::perches {

namespace {

thread_local std::optional<std::uint64_t> grace_override;

// Whether metadata of the entry can be read (links followed).
bool path_exists(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  return !ec && fs::exists(st);
}

bool removed_whole(const fs::path& folder) {
  std::error_code ec;
  auto count = platform::fs::remove_tree(folder, ec);
  // A folder another sweep removed first is not counted here.
  return !ec && count > 0;
}

bool is_prefix_and_digits(std::string_view name, std::string_view prefix) {
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
  for (char c : name.substr(prefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

namespace {

bool is_listener_alive(const types::InfoJson& info) {
  if (auto pid = info.pid.as_number()) {
    // A worker has no process of its own: it lives while the Claude Code
    // process that runs its sub-agent does.
    if (*pid == 0 && info.state == types::PerchState::Working && info.parent_pid) {
      return platform::is_process_alive(*info.parent_pid);
    }
    return platform::is_process_alive(*pid);
  }
  return true;
}

}  // namespace

bool is_perch_online_at(const fs::path& perch) {
  if (!path_exists(kezery::ready_file_at(perch))) return false;
  auto info = types::read_info_at(perch);
  return info && is_listener_alive(*info);
}

bool is_perch_online_with(const platform::fs::HeldFolder& held, const fs::path& perch,
                          const types::InfoJson& info) {
  return held.entry_exists_in(perch, kezery::kReadyFileName) && is_listener_alive(info);
}

bool is_perch_online_with(const fs::path& perch, const types::InfoJson& info) {
  return is_perch_online_with(platform::fs::HeldFolder{}, perch, info);
}

bool is_perch_online(std::string_view id) { return is_perch_online_at(kezery::perch_dir(id)); }

namespace {

// Appends the perch at `folder` whose record text is `record` when the text
// parses and the folder's name is UTF-8.
void push_parsed_entry(fs::path folder, std::string_view record, std::vector<PerchEntry>& listing) {
  auto info = types::InfoJson::from_json(record);
  auto name = utf8_name(folder);
  if (!info || !name) return;
  auto& entry = listing.emplace_back();
  entry.name = std::move(*name);
  entry.info = std::move(info).value();
  entry.path = std::move(folder);
}

}  // namespace

void push_perch_entry(const fs::path& folder, std::vector<PerchEntry>& listing) {
  if (auto text = text_file::read_record_file_in({}, folder, kezery::kInfoFileName))
    push_parsed_entry(folder, *text, listing);
}

std::vector<PerchEntry> enumerate_perches() {
  return enumerate_perches(platform::fs::HeldFolder(kezery::kezery_dir()));
}

std::vector<PerchEntry> enumerate_perches(const platform::fs::HeldFolder& held) {
  return enumerate_perches_where(held, [](std::string_view) { return true; });
}

std::vector<PerchEntry> enumerate_perches_where(const RecordTextFilter& may_match) {
  return enumerate_perches_where(platform::fs::HeldFolder(kezery::kezery_dir()), may_match);
}

std::vector<PerchEntry> enumerate_perches_where(const platform::fs::HeldFolder& held,
                                                const RecordTextFilter& may_match) {
  std::vector<PerchEntry> listing;
  // Nested perches whose records were turned down unparsed, by folder name:
  // one of them still hides a flat perch of its name if its record is whole.
  std::multimap<std::string, fs::path> turned_down_nested;
  auto consider = [&](fs::path&& folder, bool nested) {
    auto text = text_file::read_record_file_in(held, folder, kezery::kInfoFileName);
    if (!text) return;
    if (!may_match(*text)) {
      if (nested) turned_down_nested.emplace(platform::file_name_utf8(folder), folder);
      return;
    }
    push_parsed_entry(std::move(folder), *text, listing);
  };
  auto tops = held.subfolders_in(held.path(), {});
  listing.reserve(tops.size());
  for (auto& top : tops) {
    auto children = held.subfolders_in(top, kezery::kNestedFolderName);
    consider(std::move(top), false);
    for (auto& child : children) consider(std::move(child), true);
  }

  auto is_nested = [](const PerchEntry& e) { return list_filter::is_nested_perch(e.path); };
  std::set<std::string> nested_names;
  for (const auto& e : listing) {
    if (is_nested(e)) nested_names.insert(e.name);
  }
  auto hidden = [&](const PerchEntry& e) {
    if (is_nested(e)) return false;
    if (nested_names.count(e.name)) return true;
    auto [first, last] = turned_down_nested.equal_range(e.name);
    for (auto it = first; it != last; ++it) {
      std::vector<PerchEntry> one;
      push_perch_entry(it->second, one);
      if (!one.empty()) return true;
    }
    return false;
  };
  std::erase_if(listing, hidden);
  return listing;
}

namespace {

constexpr std::string_view kPerchChangeName = ".perch-change";

// The signal is written in place (a new file renamed over the old one would
// make a file and free the old one's blocks at every change of a record), so
// a reader may meet a mix of the old text and the new. Each text therefore
// ends with a check of its token, which a mix fails.
std::string signal_check(std::string_view token) {
  std::uint64_t hash = 14695981039346656037ull;  // 64-bit FNV-1a
  for (const char c : token) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (std::size_t i = 16; i-- > 0; hash >>= 4) out[i] = kHex[hash & 15];
  return out;
}

bool whole_signal(std::string_view text) {
  const auto cut = text.rfind('-');
  return cut != std::string_view::npos && cut > 0 &&
         text.substr(cut + 1) == signal_check(text.substr(0, cut));
}

}  // namespace

void note_perch_change() {
  const fs::path signal = kezery::kezery_dir() / kPerchChangeName;
  // Losing the text to a crash is harmless: every owner a remembered answer
  // names is gone then, and a missing or older text is only a mismatch.
  const std::string token = unique_token::unique_token();
  if (!platform::fs::overwrite_file(signal, token + "-" + signal_check(token))) return;
  std::error_code ec;
  fs::remove(signal, ec);
}

std::optional<std::string> perch_change_signal() {
  const fs::path signal = kezery::kezery_dir() / kPerchChangeName;
  auto text = text_file::read_text_file(signal);
  // A text caught in the middle of a change, or one of an older version
  // without its check, is replaced by a whole one.
  if ((!text && text.error() == std::errc::no_such_file_or_directory) ||
      (text && !whole_signal(*text))) {
    note_perch_change();
    text = text_file::read_text_file(signal);
  }
  if (!text || !whole_signal(*text)) return std::nullopt;
  return std::move(text).value();
}

Status<std::error_code> write_perch_record(const fs::path& record, std::string_view text) {
  auto written = atomic_write::atomic_write_string(record, text);
  if (written) note_perch_change();
  return written;
}

bool mark_perch_ready(const fs::path& perch) {
  const bool made = platform::fs::touch(kezery::ready_file_at(perch));
  note_perch_change();
  return made;
}

void set_grace_window_override(std::optional<std::uint64_t> seconds) { grace_override = seconds; }

bool safe_to_remove(const fs::path& perch) {
  if (path_exists(kezery::info_file_at(perch))) return true;
  std::error_code ec;
  auto modified = fs::last_write_time(perch, ec);
  if (ec) return true;
  auto now = fs::file_time_type::clock::now();
  if (modified > now) return true;
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - modified).count();
  std::uint64_t window = grace_override.value_or(kGraceWindowSeconds);
  return static_cast<std::uint64_t>(elapsed) >= window;
}

std::uint32_t sweep_own_orphaned_workers(std::string_view self_id) {
  // The id names folders to delete, so it must be one plain folder name.
  if (!id_validate::validate_id(self_id)) return 0;
  const std::string prefix = std::string(self_id) + "-w";
  std::uint32_t count = 0;

  for (const auto& folder :
       subfolders(kezery::kezery_dir() / platform::path_from_utf8(self_id) / "nested")) {
    auto name = utf8_name(folder);
    if (!name || !kezery::is_worker_perch_path(folder) || name->rfind(prefix, 0) != 0) continue;
    if (!is_perch_online_at(folder) && safe_to_remove(folder) && removed_whole(folder)) ++count;
  }

  // Only the id, "-w" and digits: alpha-west-w1 belongs to alpha-west, not alpha.
  for (const auto& folder : subfolders(kezery::kezery_dir())) {
    auto name = utf8_name(folder);
    if (!name || !is_prefix_and_digits(*name, prefix)) continue;
    if (!is_perch_online(*name) && safe_to_remove(folder) && removed_whole(folder)) ++count;
  }
  // A nested perch gone may uncover a flat one of its name.
  if (count > 0) note_perch_change();
  return count;
}

void soft_stop_perch(const fs::path& perch) {
  std::error_code ec;
  for (const char* marker : {"ready", "poison", ".idle-ready", ".has-messages"}) {
    fs::remove(perch / marker, ec);
  }
  fs::directory_iterator it(kezery::inbox_dir_at(perch), ec);
  if (ec) return;
  std::vector<fs::path> queued;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".msg") queued.push_back(it->path());
  }
  for (const auto& file : queued) {
    std::error_code kind_ec;
    // Removed as a file only: a folder named like a message is left alone.
    if (!fs::is_directory(fs::symlink_status(file, kind_ec))) fs::remove(file, ec);
  }
}

std::optional<std::string> utf8_name(const fs::path& path) {
  std::string name = platform::file_name_utf8(path);
  if (name.empty() || !utf8::is_valid(name)) return std::nullopt;
  return name;
}

std::vector<fs::path> subfolders(const fs::path& folder) {
  return platform::fs::HeldFolder{}.subfolders_in(folder, {});
}

}  // namespace common::perches
