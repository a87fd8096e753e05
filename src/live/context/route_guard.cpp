#include "live/context/route_guard.hpp"

#include <cstdio>
#include <vector>

#include "common/base/id_validate.hpp"
#include "common/base/output.hpp"
#include "common/base/time.hpp"
#include "common/base/utf8.hpp"
#include "common/home/atomic_write.hpp"
#include "common/home/kezery.hpp"
#include "common/records/types.hpp"
#include "common/tracked/route_guard_window.hpp"
#include "common/tracked/stored_context.hpp"
#include "common/tracked/tracked.hpp"
#include "platform/path_text.hpp"

namespace live::context_route {

namespace {

namespace kz = common::kezery;

constexpr std::string_view kMarkerStart = "<!-- zut:source=";
constexpr std::string_view kCommentOpen = "<!-- ";
constexpr std::string_view kCommentClose = " -->";
constexpr std::string_view kSourceKey = "zut:source=";
constexpr std::string_view kRoutedAtKey = "zut:routed_at=";

// `text` without its first line (and that line's line feed) when the line
// begins like a marker; `text` itself otherwise.
std::string_view drop_marker_line(std::string_view text) {
  if (!text.starts_with(kMarkerStart)) return text;
  auto end = text.find('\n');
  return end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
}

std::string_view first_line(std::string_view text) {
  auto end = text.find('\n');
  return end == std::string_view::npos ? text : text.substr(0, end);
}

// The length of the white-space character at the start of `s`, 0 when `s`
// does not begin with one.
std::size_t white_space_at(std::string_view s) {
  std::size_t len = common::utf8::char_length(s);
  if (len == 0) return 0;
  return common::utf8::trim_start(s.substr(0, len)).empty() ? len : 0;
}

void print_line(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

std::string prefix(std::string_view decision, std::string_view self_id, std::string_view slice) {
  return "[ROUTE-GUARD] decision=" + std::string(decision) + " for " + std::string(self_id) +
         " slice=" + std::string(slice) + " (";
}

bool is_direct(const std::optional<PrecedenceMarker>& marker) {
  return marker && marker->source == kSourceDirect;
}

// What a model write behind a young direct write does to Self's words.
struct ModelWriteCheck {
  enum class Kind { Keeps, Merges, Drops } kind = Kind::Drops;
  std::vector<std::string_view> missing;  // the sections to keep beside it (Merges)
};

ModelWriteCheck check_model_write(std::string_view direct_version, std::string_view content) {
  ModelWriteCheck check;
  const auto sections = self_word_sections(direct_version);
  if (!sections.empty()) {
    for (auto section : sections) {
      if (content.find(section) == std::string_view::npos) check.missing.push_back(section);
    }
    check.kind =
        check.missing.empty() ? ModelWriteCheck::Kind::Keeps : ModelWriteCheck::Kind::Merges;
    return check;
  }
  // A direct write that put a whole slice in place: only a model write that
  // still holds it can stand.
  std::string_view body = direct_version;
  if (auto head = common::stored_context::front_matter_length(body)) body = body.substr(*head);
  body = common::utf8::trim(drop_marker_line(body));
  if (!body.empty() && content.find(body) != std::string_view::npos) {
    check.kind = ModelWriteCheck::Kind::Keeps;
  }
  return check;
}

std::string merged_with_sections(std::string_view content,
                                 const std::vector<std::string_view>& sections) {
  std::string merged(common::utf8::trim_end(content));
  for (auto section : sections) {
    if (!merged.empty()) merged += "\n\n";
    merged += section;
  }
  merged += '\n';
  return merged;
}

}  // namespace

std::string self_words_heading(std::string_view word) {
  return std::string(kSelfWordsHeading) + std::string(word) + " (written " +
         common::time::now_local_rfc3339() + ")";
}

std::vector<std::string_view> self_word_sections(std::string_view text) {
  std::vector<std::string_view> starts;
  for (std::size_t at = text.find(kSelfWordsHeading); at != std::string_view::npos;
       at = text.find(kSelfWordsHeading, at + 1)) {
    if (at == 0 || text[at - 1] == '\n') starts.push_back(text.substr(at));
  }
  std::vector<std::string_view> sections;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    std::string_view section = starts[i];
    if (i + 1 < starts.size()) section = section.substr(0, section.size() - starts[i + 1].size());
    sections.push_back(common::utf8::trim_end(section));
  }
  return sections;
}

std::string SliceWriteState::debug() const {
  switch (kind) {
    case Kind::Written: return "Written";
    case Kind::SkippedNoSlice: return "SkippedNoSlice";
    case Kind::SkippedHeldBack: return "SkippedHeldBack";
    case Kind::SkippedNoProjectName: return "SkippedNoProjectName";
    case Kind::IoError: return "IoError(" + common::output::debug_quote(text) + ")";
  }
  return {};
}

std::string precedence_marker_line(std::string_view source, std::int64_t unix_seconds) {
  return std::string(kMarkerStart) + std::string(source) + " " + std::string(kRoutedAtKey) +
         common::time::format_iso_utc(unix_seconds) + std::string(kCommentClose) + "\n";
}

std::string prepend_precedence_marker(std::string_view content, std::string_view source,
                                      std::int64_t unix_seconds) {
  const std::string marker = precedence_marker_line(source, unix_seconds);
  if (auto head = common::stored_context::front_matter_length(content)) {
    return std::string(content.substr(0, *head)) + marker +
           std::string(drop_marker_line(content.substr(*head)));
  }
  return marker + std::string(drop_marker_line(content));
}

std::string prepend_precedence_marker(std::string_view content, std::string_view source) {
  return prepend_precedence_marker(content, source, common::time::now_unix());
}

std::optional<PrecedenceMarker> parse_precedence_marker(std::string_view content) {
  std::string_view at = content;
  if (auto head = common::stored_context::front_matter_length(content)) at = content.substr(*head);
  if (!at.starts_with(kMarkerStart)) return std::nullopt;
  return parse_precedence_marker_fields(first_line(at));
}

std::optional<PrecedenceMarker> parse_precedence_marker_fields(std::string_view line) {
  if (line.size() < 9 || !line.starts_with(kCommentOpen) || !line.ends_with(kCommentClose)) {
    return std::nullopt;
  }
  std::string_view inner =
      line.substr(kCommentOpen.size(), line.size() - kCommentOpen.size() - kCommentClose.size());
  std::optional<std::string> source, routed_at;
  std::size_t i = 0;
  while (i < inner.size()) {
    if (std::size_t blank = white_space_at(inner.substr(i))) {
      i += blank;
      continue;
    }
    std::size_t end = i;
    while (end < inner.size() && white_space_at(inner.substr(end)) == 0) {
      std::size_t len = common::utf8::char_length(inner.substr(end));
      end += len == 0 ? 1 : len;
    }
    std::string_view piece = inner.substr(i, end - i);
    if (piece.starts_with(kSourceKey)) source = std::string(piece.substr(kSourceKey.size()));
    if (piece.starts_with(kRoutedAtKey)) routed_at = std::string(piece.substr(kRoutedAtKey.size()));
    i = end;
  }
  if (!source || !routed_at) return std::nullopt;
  return PrecedenceMarker{std::move(*source), std::move(*routed_at)};
}

GuardVerdict judge_route_guard(std::string_view self_id, std::string_view slice,
                               std::string_view source,
                               const std::optional<PrecedenceMarker>& stored, Instant now,
                               std::int64_t window_secs) {
  if (source == kSourceDirect) {
    return {false, prefix("PROCEED", self_id, slice) + "source=direct; always writes)"};
  }
  if (source != kSourceLlm) return {false, std::nullopt};
  const std::string attempt =
      "attempt source=llm at=" + common::time::format_iso_utc(common::time::unix_seconds(now));
  if (!stored) {
    return {false, prefix("PROCEED", self_id, slice) + "no existing marker; " + attempt + ")"};
  }
  if (stored->source != kSourceDirect) {
    return {false, prefix("PROCEED", self_id, slice) + "existing source=" + stored->source +
                       " routed_at=" + stored->routed_at + "; " + attempt + ")"};
  }
  auto routed = common::time::parse_rfc3339_precise(stored->routed_at);
  if (!routed) {
    return {false, prefix("PROCEED", self_id, slice) + "malformed routed_at=" + stored->routed_at +
                       "; " + attempt + ")"};
  }
  // duration_cast cuts toward zero, as a delta in whole seconds must.
  const std::int64_t delta =
      std::chrono::duration_cast<std::chrono::seconds>(now - *routed).count();
  const std::string detail = "existing source=direct routed_at=" + stored->routed_at + "; " +
                             attempt + "; window=" + std::to_string(window_secs) +
                             "s; delta=" + std::to_string(delta) + "s";
  if (delta < window_secs) return {true, prefix("SUPPRESS", self_id, slice) + detail + ")"};
  return {false, prefix("PROCEED", self_id, slice) + detail + " \u2014 outside window)"};
}

GuardEnv default_guard_env(std::string_view self_id) {
  std::string id(self_id);
  return GuardEnv{
      [] { return std::chrono::system_clock::now(); },
      [id] {
        // The same window for every writer of Self's slices, whatever folder
        // the writing process happens to run in.
        if (common::id_validate::validate_id(id)) {
          if (auto info = common::types::read_info_at(kz::perch_dir(id)); info && info->cwd) {
            return common::route_guard_window::read_route_guard_window_secs_in(
                platform::path_from_utf8(*info->cwd));
          }
        }
        return common::route_guard_window::read_route_guard_window_secs();
      },
  };
}

SliceWriteState write_slice_with_precedence(std::string_view self_id, std::string_view slice,
                                            const fs::path& path, std::string_view content,
                                            std::string_view source) {
  return write_slice_with_precedence(self_id, slice, path, content, source,
                                     default_guard_env(self_id));
}

SliceWriteState write_slice_with_precedence(std::string_view self_id, std::string_view slice,
                                            const fs::path& path, std::string_view content,
                                            std::string_view source, const GuardEnv& env) {
  // A link or a file past the bound in the slice's place holds no marker of
  // ours; the write below replaces it, never following a link.
  const std::string on_disk = common::stored_context::read_store_text(path).value_or(std::string());
  std::optional<PrecedenceMarker> stored = parse_precedence_marker(on_disk);

  // The model writes the live file with its own tools before its text is
  // routed, so the file may no longer show the direct write it overwrote;
  // the direct writer's commit still does.
  std::optional<std::string> committed;
  std::optional<PrecedenceMarker> committed_marker;
  if (source == kSourceLlm) {
    committed = common::tracked::committed_file_bytes(
        path.parent_path(), platform::file_name_utf8(path), common::tracked::kWriteLimit);
    if (committed) committed_marker = parse_precedence_marker(*committed);
    if (!is_direct(stored) && is_direct(committed_marker)) stored = committed_marker;
  }

  const std::int64_t window = source == kSourceLlm ? env.window_secs() : 0;
  GuardVerdict verdict = judge_route_guard(self_id, slice, source, stored, env.now(), window);

  // The direct text stands only in the last commit: the model overwrote the
  // file itself.
  const bool direct_only_committed =
      committed && committed_marker == stored && *committed != on_disk;
  std::string to_write(content);
  std::string_view marker_source = source;
  std::int64_t marker_time = 0;
  if (verdict.suppress) {
    // The window holds back only what would lose Self's words: a model write
    // that keeps them goes through, and one that lacks sections of them that
    // were added to the stored text goes through with those sections kept
    // after it, under the direct marker, so neither side's save is lost.
    const auto check = check_model_write(direct_only_committed ? *committed : on_disk, content);
    // The held-back line from " for " on, without its closing parenthesis.
    const std::string& held = *verdict.line;
    const std::string rest = held.substr(held.find(" for "), held.size() - 1 - held.find(" for "));
    if (check.kind == ModelWriteCheck::Kind::Keeps) {
      verdict = {false,
                 "[ROUTE-GUARD] decision=PROCEED" + rest + "; the model write keeps Self's words)"};
    } else if (check.kind == ModelWriteCheck::Kind::Merges) {
      verdict = {false, "[ROUTE-GUARD] decision=MERGE" + rest + "; kept " +
                            std::to_string(check.missing.size()) +
                            " section(s) of Self's words that the model write lacked)"};
      to_write = merged_with_sections(content, check.missing);
      marker_source = kSourceDirect;
      marker_time = common::time::parse_rfc3339(stored->routed_at).value_or(0);
    }
  }
  if (verdict.line) print_line(*verdict.line);

  if (verdict.suppress) {
    // Put the direct text back where the file no longer holds it.
    if (direct_only_committed) {
      auto restored = common::atomic_write::atomic_write_string(path, *committed);
      print_line(restored ? "[ROUTE-GUARD] restored " + platform::path_utf8(path) +
                                " to its committed direct text"
                          : "[ROUTE-GUARD] restoring " + platform::path_utf8(path) +
                                " failed: " + restored.error().message());
    }
    return SliceWriteState::skipped_held_back();
  }

  if (marker_time == 0) marker_time = common::time::unix_seconds(env.now());
  auto written = common::atomic_write::atomic_write_string(
      path, prepend_precedence_marker(to_write, marker_source, marker_time));
  if (!written) {
    return SliceWriteState::io_error("write " + platform::path_utf8(path) + ": " +
                                     written.error().message());
  }
  return SliceWriteState::written();
}

}  // namespace live::context_route
