/*
 * Turns remembered perch answers into lines of text and back, and keeps them in one small file in
 * the kezery folder. The same shape checks guard the parser and the making of folder texts, so
 * what is read back can be joined below that folder. Reading goes from file to text to entries,
 * writing the other way with the list trimmed first. Nothing here locks the file or merges with
 * it: a write replaces the whole list, so a caller adding an answer passes the older ones along.
 */
#include "common/msg/session_cache.hpp"

#include <charconv>
#include <system_error>

#include "common/base/text_file.hpp"
#include "common/home/atomic_write.hpp"
#include "common/home/kezery.hpp"
#include "platform/path_text.hpp"

namespace common::session_cache {

namespace fs = std::filesystem;

namespace {

// One folder name: not empty, no dot names, nothing that separates or ends
// a path or a line of the file.
bool plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 5 counts the final NUL as a character to search for; without it the
  // literal would end there.
  return name.find_first_of(std::string_view("/\\\n\r\0", 5)) == std::string_view::npos;
}

// "<name>" or "<parent>/nested/<name>".
bool perch_shape(std::string_view folder) {
  const auto first = folder.find('/');
  if (first == std::string_view::npos) return plain_name(folder);
  const std::string_view parent = folder.substr(0, first);
  const std::string_view rest = folder.substr(first + 1);
  constexpr std::string_view kNested = "nested/";
  // "a/nested/b" passes, while "a/b" stops here and "a/nested/b/c" fails below because its last
  // name holds a slash.
  if (rest.substr(0, kNested.size()) != kNested) return false;
  return plain_name(parent) && plain_name(rest.substr(kNested.size()));
}

constexpr std::string_view kNoPerch = "/none ";
constexpr std::string_view kSessionKey = "session=";

bool plain_signal(std::string_view signal) {
  return !signal.empty() &&
         signal.find_first_of(std::string_view(" \t\n\r\0", 5)) == std::string_view::npos;
}

}  // namespace

std::string format(const std::vector<Entry>& entries) {
  std::string text;
  for (const Entry& e : entries) {
    if (!e.session.empty()) {
      if (!plain_signal(e.session) || !perch_shape(e.folder)) continue;
      text += kSessionKey;
      text += e.session;
      text += ' ';
      text += e.folder;
      text += '\n';
      continue;
    }
    // An empty folder means "no perch", which is worth keeping only with a signal to compare
    // later.
    if (e.folder.empty() && !plain_signal(e.no_perch_at)) continue;
    text += std::to_string(e.owner);
    text += ' ';
    if (e.folder.empty()) {
      text += kNoPerch;
      text += e.no_perch_at;
    } else {
      text += e.folder;
    }
    text += '\n';
  }
  return text;
}

std::vector<Entry> parse(std::string_view text) {
  std::vector<Entry> entries;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Only the first space splits the line, so a folder name may itself hold spaces.
    const auto space = line.find(' ');
    if (space == std::string_view::npos || space == 0) continue;
    if (line.substr(0, kSessionKey.size()) == kSessionKey) {
      // The key holds no space, so the space found lies at or after its end and the subtraction
      // cannot wrap.
      const std::string_view session = line.substr(kSessionKey.size(), space - kSessionKey.size());
      const std::string_view folder = line.substr(space + 1);
      if (plain_signal(session) && perch_shape(folder)) {
        entries.push_back({0, std::string(folder), std::string(), std::string(session)});
      }
      continue;
    }
    platform::Pid owner = 0;
    const char* first = line.data();
    const char* last = line.data() + space;
    auto [ptr, ec] = std::from_chars(first, last, owner);
    // The number must fill the whole field: "12x" stops early and a value too large for the type
    // sets the error.
    if (ec != std::errc() || ptr != last) continue;
    const std::string_view folder = line.substr(space + 1);
    if (folder.substr(0, kNoPerch.size()) == kNoPerch) {
      const std::string_view signal = folder.substr(kNoPerch.size());
      if (plain_signal(signal)) entries.push_back({owner, std::string(), std::string(signal)});
      continue;
    }
    if (!perch_shape(folder)) continue;
    entries.push_back({owner, std::string(folder), std::string()});
  }
  return entries;
}

std::vector<Entry> read(const fs::path& file) {
  auto text = text_file::read_text_file(file, text_file::FileKind::SessionCache);
  if (!text) return {};
  return parse(*text);
}

void write(const fs::path& file, const std::vector<Entry>& entries) {
  // With 70 entries and a limit of 64 the first 6 are dropped, so new answers belong at the end.
  const std::size_t skip = entries.size() > kMaxEntries ? entries.size() - kMaxEntries : 0;
  const std::vector<Entry> kept(entries.begin() + static_cast<std::ptrdiff_t>(skip), entries.end());
  (void)atomic_write::atomic_write_string(file, format(kept), atomic_write::Flush::No);
}

std::optional<std::string> folder_text(const fs::path& kezery, const fs::path& perch) {
  // Purely textual, without touching the disk; a perch outside gives a leading ".." and the folder
  // itself gives ".", both refused below.
  const fs::path relative = perch.lexically_relative(kezery);
  std::string text;
  for (const auto& part : relative) {
    if (!text.empty()) text += '/';
    text += platform::path_utf8(part);
  }
  if (!perch_shape(text)) return std::nullopt;
  return text;
}

fs::path file_in(const fs::path& kezery) { return kezery / kFileName; }

void clear() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, and a missing file is no error.
  fs::remove(file_in(kezery::kezery_dir()), ec);
}

}  // namespace common::session_cache
