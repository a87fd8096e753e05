#include "common/home/kezery.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "common/base/env.hpp"
#include "common/base/id_validate.hpp"
#include "common/base/output.hpp"
#include "common/base/utf8.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/user_dirs.hpp"

namespace common::kezery {

namespace {

[[noreturn]] void stop(std::string_view message, std::string_view cause) {
  std::string text(message);
  if (!cause.empty()) {
    text += ": ";
    text += cause;
  }
  output::fatal(text);
}

// The fixed folders found or made while a FolderCheckScope lives on this
// thread, for the home the environment named when they were found: a start
// builds many paths under them, and each would otherwise read the
// environment, join the parts again and look at the folder.
enum Slot : std::size_t { kHome, kKezery, kPsyche, kStatus, kPulse, kBin, kSlots };
struct CheckedFolders {
  std::string home_key;
  std::array<std::optional<fs::path>, kSlots> paths;
};
// Made by the outermost scope and let go with it, so that nothing with a
// destructor is left in the thread's storage: the Windows build's runtime may
// free that storage before it runs the destructors of what lives there,
// which then read freed memory as the thread ends.
thread_local int check_scopes = 0;
thread_local CheckedFolders* checked = nullptr;

// Makes the folder (owner-only) when nothing of that name exists; an existing
// entry is taken as it is, whatever its kind.
void ensure_folder(const fs::path& path, std::string_view fatal_message) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) {
    if (auto err = platform::fs::make_private_dirs(path)) stop(fatal_message, err.message());
  }
}

// The home as the environment names it now.
struct HomeNaming {
  std::optional<std::string> zut;
  std::optional<fs::path> data;
};

HomeNaming name_home() {
  HomeNaming naming;
  naming.zut = env::non_empty("ZUT_HOME");
  if (!naming.zut) naming.data = platform::user_data_dir();
  return naming;
}

// The text that tells one naming of the home from another: a home named
// otherwise inside a scope is checked and made afresh, with every folder
// under it.
std::string home_key(const HomeNaming& naming) {
  if (naming.zut) return "Z" + *naming.zut;
  if (naming.data) return "D" + platform::path_utf8(*naming.data);
  return {};
}

// The slot's path when this scope found it for the home named now.
const std::optional<fs::path>& checked_slot(Slot slot, const HomeNaming& naming) {
  if (std::string key = home_key(naming); key != checked->home_key) {
    *checked = CheckedFolders{};
    checked->home_key = std::move(key);
  }
  return checked->paths[slot];
}

fs::path home_named(const HomeNaming& naming) {
  if (check_scopes > 0) {
    if (const auto& known = checked_slot(kHome, naming)) return *known;
  }
  fs::path path;
  if (naming.zut) {
    path = platform::path_from_utf8(*naming.zut);
    ensure_folder(path, "Failed to create ZUT_HOME directory");
  } else {
    if (!naming.data) {
      stop(platform::no_user_data_dir_message(), "no home folder in the environment");
    }
    path = *naming.data / "zut";
    ensure_folder(path, "Failed to create zut home directory");
  }
  if (check_scopes > 0) checked->paths[kHome] = path;
  return path;
}

fs::path fixed_folder(std::initializer_list<std::string_view> parts, Slot slot,
                      std::string_view fatal) {
  const HomeNaming naming = name_home();
  if (check_scopes > 0) {
    if (const auto& known = checked_slot(slot, naming)) return *known;
  }
  fs::path path = home_named(naming);
  for (auto part : parts) path /= platform::path_from_utf8(part);
  ensure_folder(path, fatal);
  if (check_scopes > 0) checked->paths[slot] = path;
  return path;
}

std::string path_text(const fs::path& path) { return utf8::lossy(platform::path_utf8(path)); }

}  // namespace

FolderCheckScope::FolderCheckScope() {
  if (check_scopes++ == 0) checked = new CheckedFolders;
}

FolderCheckScope::~FolderCheckScope() {
  if (--check_scopes == 0) {
    delete checked;
    checked = nullptr;
  }
}

fs::path zut_home() { return home_named(name_home()); }

fs::path kezery_dir() {
  return fixed_folder({"kezery"}, kKezery, "Failed to create kezery directory");
}
fs::path psyche_dir() {
  return fixed_folder({"psyches", "tracked"}, kPsyche, "Failed to create psyche directory");
}
fs::path status_dir() {
  return fixed_folder({"status"}, kStatus, "Failed to create status directory");
}
fs::path pulse_dir() {
  return fixed_folder({"pulses"}, kPulse, "Failed to create pulse directory");
}
fs::path bin_dir() { return fixed_folder({"bin"}, kBin, "Failed to create bin dir"); }

fs::path perch_dir(std::string_view id) { return kezery_dir() / platform::path_from_utf8(id); }
fs::path nested_perch_dir(std::string_view parent_id, std::string_view name) {
  return kezery_dir() / platform::path_from_utf8(parent_id) / kNestedFolderName /
         platform::path_from_utf8(name);
}
PsychePerch psyche_perch(std::string_view self_id, std::string_view psyche_id) {
  return {perch_dir(psyche_id), nested_perch_dir(self_id, psyche_id)};
}
fs::path info_file_at(const fs::path& perch) { return perch / kInfoFileName; }
fs::path ready_file_at(const fs::path& perch) { return perch / kReadyFileName; }
fs::path inbox_dir_at(const fs::path& perch) { return perch / "inbox"; }
fs::path info_file(std::string_view id) { return info_file_at(perch_dir(id)); }
fs::path ready_file(std::string_view id) { return ready_file_at(perch_dir(id)); }
fs::path inbox_dir(std::string_view id) { return inbox_dir_at(perch_dir(id)); }
fs::path last_commune_epoch_path(std::string_view id) {
  return perch_dir(id) / ".last-commune-epoch";
}

fs::path seed_path() { return psyche_dir() / "seed"; }
fs::path agent_worktree_path(std::string_view id) {
  return psyche_dir() / "agents" / platform::path_from_utf8(id);
}
fs::path tracked_agent_info_path(std::string_view id) {
  return agent_worktree_path(id) / "info.json";
}
std::string store_project_name(std::string_view name) {
  if (name.empty() || std::all_of(name.begin(), name.end(), id_validate::is_id_char)) {
    return std::string(name);
  }
  // FNV-1a over the name as it is: the same name always maps to the same
  // folder, and two names that read alike once mapped still differ.
  std::uint64_t hash = 14695981039346656037ULL;
  for (char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  std::string mapped;
  for (char c : name.substr(0, 40)) mapped += id_validate::is_id_char(c) ? c : '-';
  char tail[18];
  std::snprintf(tail, sizeof tail, "-%016llx", static_cast<unsigned long long>(hash));
  return mapped + tail;
}

fs::path project_worktree_path(std::string_view name) {
  return psyche_dir() / "projects" / platform::path_from_utf8(store_project_name(name));
}
fs::path echo_input_path(std::int64_t epoch) {
  return psyche_dir() / ("echo-input-" + std::to_string(epoch) + ".jsonl");
}
std::string agent_branch(std::string_view id) { return "a-" + std::string(id); }
std::string project_branch(std::string_view name) { return "p-" + store_project_name(name); }

fs::path claude_projects_root() {
  if (auto config = env::non_empty("CLAUDE_CONFIG_DIR")) {
    return platform::path_from_utf8(*config) / "projects";
  }
  // Claude Code keeps its folder under the user's own folder.
  if (auto home = platform::user_profile_dir()) return *home / ".claude" / "projects";
  stop("USERPROFILE must be set on Windows when CLAUDE_CONFIG_DIR unset",
       std::string(platform::user_profile_variable()) + " is not set");
}

bool is_worker_perch(std::string_view name) {
  auto at = name.rfind("-w");
  if (at == std::string_view::npos || at == 0) return false;
  auto digits = name.substr(at + 2);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

namespace {

// The final component of a path directly inside a folder named `nested`.
std::optional<std::string> nested_leaf(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.filename() != "nested") return std::nullopt;
  std::string leaf = platform::file_name_utf8(path);
  if (!utf8::is_valid(leaf)) return std::nullopt;
  return leaf;
}

}  // namespace

bool is_psyche_perch_path(const fs::path& path) {
  auto leaf = nested_leaf(path);
  return leaf && leaf->size() >= 7 && leaf->compare(leaf->size() - 7, 7, "-psyche") == 0;
}

bool is_worker_perch_path(const fs::path& path) {
  auto leaf = nested_leaf(path);
  return leaf && is_worker_perch(*leaf);
}

std::string to_forward_slash(const fs::path& path) {
  std::string text = path_text(path);
  for (auto& c : text) {
    if (c == '\\') c = '/';
  }
  if (text.rfind("//?/", 0) == 0) text.erase(0, 4);
  return text;
}

std::string encode_project_path(const fs::path& path) {
  std::string text = path_text(path);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    bool ascii_word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (len == 1 && (ascii_word || c == '-')) {
      out += static_cast<char>(c);
    } else {
      out += '-';
    }
    i += len;
  }
  return out;
}

}  // namespace common::kezery
