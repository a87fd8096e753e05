#include "common/home/perches.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <system_error>

#include "common/base/id_validate.hpp"
#include "common/base/text_file.hpp"
#include "common/base/unique_token.hpp"
#include "common/base/utf8.hpp"
#include "common/home/atomic_write.hpp"
#include "common/home/kezery.hpp"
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

constexpr char kSeparator = static_cast<char>(fs::path::preferred_separator);

// `below`, then the separator and `name`, into `out`, whose storage is used
// again.
void join_below(std::string& out, std::string_view below, std::string_view name) {
  out.assign(below);
  out += kSeparator;
  out += name;
}

// The path text below the kezery folder of the perch `child` nested in `top`.
void nested_below(std::string& out, std::string_view top, std::string_view child) {
  join_below(out, top, kezery::kNestedFolderName);
  out += kSeparator;
  out += child;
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

bool is_perch_online_below(const platform::fs::HeldFolder& held, std::string_view below,
                           const types::InfoJson& info) {
  std::string ready;
  join_below(ready, below, kezery::kReadyFileName);
  return held.entry_exists_below(ready) && is_listener_alive(info);
}

bool is_perch_online(std::string_view id) { return is_perch_online_at(kezery::perch_dir(id)); }

void push_perch_entry(const fs::path& folder, std::vector<PerchEntry>& listing) {
  auto text = text_file::read_record_file(folder / kezery::kInfoFileName);
  if (!text) return;
  auto info = types::InfoJson::from_json(*text);
  auto name = utf8_name(folder);
  if (!info || !name) return;
  auto& entry = listing.emplace_back();
  entry.name = std::move(*name);
  entry.info = std::move(info).value();
  entry.path = folder;
}

std::vector<PerchEntry> enumerate_perches() {
  return enumerate_perches_where([](std::string_view) { return true; });
}

void for_each_listed_perch(const platform::fs::HeldFolder& held, const RecordTextFilter& may_match,
                           const std::function<void(ListedPerch&)>& take) {
  // Every folder first, so that a flat perch that a nested one of its name
  // hides is known before any record is read.
  std::vector<std::string> tops;
  held.subfolder_names_below({}, tops);
  std::vector<std::vector<std::string>> children(tops.size());
  std::string below;
  std::string nested_of;  // <top>, the separator and "nested"
  for (std::size_t i = 0; i < tops.size(); ++i) {
    join_below(nested_of, tops[i], kezery::kNestedFolderName);
    held.subfolder_names_below(nested_of, children[i]);
  }

  std::string record_path;
  std::string text;
  // The record of the perch at `below`, parsed; nothing when the name is not
  // UTF-8, the record cannot be read or `may_match` turns its text down.
  auto parsed = [&](std::string_view name, const RecordTextFilter* filter) {
    std::optional<types::InfoJson> info;
    if (name.empty() || !utf8::is_valid(name)) return info;
    join_below(record_path, below, kezery::kInfoFileName);
    if (text_file::read_record_below(held, record_path, text)) return info;
    if (filter && !(*filter)(text)) return info;
    if (auto read = types::InfoJson::from_json(text)) info = std::move(read).value();
    return info;
  };

  // The flat perches that a nested perch of the same name hides: one whose
  // record is whole, even when `may_match` turns it down. A rare case (a
  // layout being moved), so its records are read once more below.
  std::vector<std::string_view> hidden;
  if (std::any_of(children.begin(), children.end(), [](const auto& c) { return !c.empty(); })) {
    std::vector<std::string_view> flat(tops.begin(), tops.end());
    std::sort(flat.begin(), flat.end());
    for (std::size_t i = 0; i < tops.size(); ++i) {
      for (const auto& child : children[i]) {
        if (!std::binary_search(flat.begin(), flat.end(), std::string_view(child))) continue;
        nested_below(below, tops[i], child);
        if (parsed(child, nullptr)) hidden.push_back(child);
      }
    }
    std::sort(hidden.begin(), hidden.end());
  }

  auto consider = [&](std::string_view name, std::string_view parent) {
    auto info = parsed(name, &may_match);
    if (!info) return;
    ListedPerch perch{below, name, parent, *info};
    take(perch);
  };
  for (std::size_t i = 0; i < tops.size(); ++i) {
    const std::string_view top = tops[i];
    if (!std::binary_search(hidden.begin(), hidden.end(), top)) {
      below.assign(top);
      consider(top, {});
    }
    for (const auto& child : children[i]) {
      nested_below(below, top, child);
      consider(child, top);
    }
  }
}

std::vector<PerchEntry> enumerate_perches_where(const RecordTextFilter& may_match) {
  const platform::fs::HeldFolder held(kezery::kezery_dir());
  std::vector<PerchEntry> listing;
  for_each_listed_perch(held, may_match, [&](ListedPerch& perch) {
    auto& entry = listing.emplace_back();
    entry.name = perch.name;
    entry.info = std::move(perch.info);
    entry.path = held.path() / platform::path_from_utf8(perch.below);
  });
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
  auto text = text_file::read_text_file(signal, text_file::FileKind::Marker);
  // A text caught in the middle of a change, or one of an older version
  // without its check, is replaced by a whole one.
  if ((!text && text.error() == std::errc::no_such_file_or_directory) ||
      (text && !whole_signal(*text))) {
    note_perch_change();
    text = text_file::read_text_file(signal, text_file::FileKind::Marker);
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
  std::vector<std::string> names;
  platform::fs::HeldFolder(folder).subfolder_names_below({}, names);
  std::vector<fs::path> out;
  out.reserve(names.size());
  for (const auto& name : names) out.push_back(folder / platform::path_from_utf8(name));
  return out;
}

}  // namespace common::perches
