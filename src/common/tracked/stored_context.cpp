/*
 * Reads stored files under one file rule and takes the router's marker line out of their text.
 * Stripping first measures the front matter, then looks for a marker at the one place where it may
 * stand: right after the front matter, or at the very start when there is none.
 */
#include "common/tracked/stored_context.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/text_file.hpp"

namespace common::stored_context {

namespace {

constexpr std::string_view kOpeningFence = "---\n";
constexpr std::string_view kClosingFence = "\n---\n";
constexpr std::string_view kMarkerStart = "<!-- zut:source=";
constexpr std::size_t kMaxFrontMatterLines = 10;

// `text` without its first line when that line is a marker; nothing otherwise.
std::optional<std::string_view> after_marker_line(std::string_view text) {
  if (!text.starts_with(kMarkerStart)) return std::nullopt;
  auto line_end = text.find('\n');
  // A marker line without a line feed is the whole remaining text, so nothing is left of it.
  return line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 1);
}

}  // namespace

std::string strip_marker_line(const std::string& text) {
  std::string_view view(text);
  if (auto head = front_matter_length(view)) {
    auto rest = after_marker_line(view.substr(*head));
    // With front matter present, a marker further down is ordinary content and stays.
    if (!rest) return text;
    return std::string(view.substr(0, *head)) + std::string(*rest);
  }
  if (auto rest = after_marker_line(view)) return std::string(*rest);
  return text;
}

std::optional<std::size_t> front_matter_length(std::string_view text) {
  if (!text.starts_with(kOpeningFence)) return std::nullopt;
  std::string_view rest = text.substr(kOpeningFence.size());
  // The closing fence needs a line feed of its own before it, so "---\n---\n" alone is not front
  // matter.
  auto close = rest.find(kClosingFence);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view block = rest.substr(0, close);
  // Line feeds only separate the lines here, hence the one added: "a\nb" has one feed and two
  // lines.
  auto lines = static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n')) + 1;
  if (lines > kMaxFrontMatterLines) return std::nullopt;
  // For "---\na: 1\n---\n" this is 4 + 4 + 5 = 13, the offset of the first byte after the closing
  // fence.
  return kOpeningFence.size() + close + kClosingFence.size();
}

Result<std::string, std::error_code> read_store_bytes(const std::filesystem::path& path) {
  return text_file::read_bytes(path, text_file::FileKind::StoredFile);
}

Result<std::string, std::error_code> read_store_text(const std::filesystem::path& path) {
  return text_file::read_text_file(path, text_file::FileKind::StoredFile);
}

// Ties the limit named in reports to the one the reader applies; changing just one of them stops
// the build.
static_assert(kMaxStoredFileBytes == text_file::rule_of(text_file::FileKind::StoredFile).max_bytes);

std::string unreadable_reason(std::error_code error) {
  if (error == std::errc::too_many_symbolic_link_levels) return "a link, not followed";
  if (error == std::errc::file_too_large) {
    return "longer than " + std::to_string(kMaxStoredFileBytes) + " bytes";
  }
  if (error == std::errc::is_a_directory) return "a folder";
  if (error == std::errc::invalid_argument) return "not a regular file";
  return error.message();
}

Result<std::string, std::error_code> read_context_body_stripped(const std::filesystem::path& path) {
  auto text = read_store_text(path);
  if (!text) return err(text.error());
  return strip_marker_line(*text);
}

}  // namespace common::stored_context
