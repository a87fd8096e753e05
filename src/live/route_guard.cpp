/*
 * Writes slice text to a file under a marker line that holds its source and time, and holds back
 * an llm write while a direct one is recent. The write path takes the stored marker from the file
 * or, for llm, from the committed copy, gets a verdict, logs it to stderr, and then either stops
 * or writes atomically. The marker one call writes is what a later call parses, so formatter and
 * parser must agree on keys and layout. Clock and window arrive through GuardEnv, which keeps the
 * verdict a function of its arguments.
 */
#include "live/route_guard.hpp"

#include <cstdio>

#include "common/base/id_validate.hpp"
#include "common/base/output.hpp"
#include "common/base/text_file.hpp"
#include "common/base/time.hpp"
#include "common/base/utf8.hpp"
#include "common/home/atomic_write.hpp"
#include "common/home/kezery.hpp"
#include "common/records/types.hpp"
#include "common/tracked/route_guard_window.hpp"
#include "common/tracked/stored_context.hpp"
#include "common/tracked/tracked.hpp"

namespace live::echo_commune {

namespace {

namespace kz = common::kezery;

// This is kCommentOpen followed by kSourceKey. The three must change together, or lines found by
// this start would no longer yield a source when parsed.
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
  // A marker line without a line feed is the whole text, so nothing remains after it.
  return end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
}

std::string_view first_line(std::string_view text) {
  auto end = text.find('\n');
  return end == std::string_view::npos ? text : text.substr(0, end);
}

// The length of the white-space character at the start of `s`, 0 when `s`
// does not begin with one.
std::size_t white_space_at(std::string_view s) {
  // Works on one character at a time: it is white space when trimming leaves nothing of it. A
  // length of 0, for a byte that begins no character, counts as not white space.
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

}  // namespace

std::string SliceWriteState::debug() const {
  switch (kind) {
    case Kind::Written: return "Written";
    case Kind::SkippedNoSlice: return "SkippedNoSlice";
    case Kind::SkippedNoProjectName: return "SkippedNoProjectName";
    case Kind::IoError: return "IoError(" + common::output::debug_quote(text) + ")";
  }
  return {};
}

// The source must hold no white space, because the parser splits the fields there and would read
// back only the part before it.
std::string precedence_marker_line(std::string_view source, std::int64_t unix_seconds) {
  return std::string(kMarkerStart) + std::string(source) + " " + std::string(kRoutedAtKey) +
         common::time::format_iso_utc(unix_seconds) + std::string(kCommentClose) + "\n";
}

std::string prepend_precedence_marker(std::string_view content, std::string_view source,
                                      std::int64_t unix_seconds) {
  const std::string marker = precedence_marker_line(source, unix_seconds);
  // Front matter has to stay at the very start, so the marker goes right behind it. A marker
  // already in that place is dropped first, which keeps repeated writes from stacking markers; one
  // further down is left as text.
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
  // Looks only where prepend_precedence_marker puts the marker: behind the front matter, or at the
  // start without any. A marker elsewhere does not count.
  if (auto head = common::stored_context::front_matter_length(content)) at = content.substr(*head);
  if (!at.starts_with(kMarkerStart)) return std::nullopt;
  return parse_precedence_marker_fields(first_line(at));
}

std::optional<PrecedenceMarker> parse_precedence_marker_fields(std::string_view line) {
  // 9 is the length of the opening (5) plus the closing (4). An 8-character line whose opening and
  // closing share their one blank would pass both other tests, and 8 - 5 - 4 would then wrap
  // around in the unsigned length below.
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
    // The piece starts on a character that is not white space, and a byte that begins no character
    // counts as one, so each round moves forward and the loop ends.
    while (end < inner.size() && white_space_at(inner.substr(end)) == 0) {
      std::size_t len = common::utf8::char_length(inner.substr(end));
      end += len == 0 ? 1 : len;
    }
    std::string_view piece = inner.substr(i, end - i);
    // Fields may come in either order, unknown pieces are passed over, and the last of a repeated
    // key wins. Both keys must be present, though their values may be empty.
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
  // Suppression needs all of these: an llm attempt, a stored direct marker, a time that parses,
  // and an age below the window. Each earlier return lets the write through, with the reason in
  // its line; a source that is neither direct nor llm passes without a line.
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
  // With a window of 60, a direct write 59.9 seconds old gives delta 59 and suppresses, while one
  // exactly 60 seconds old passes. A routed_at in the future gives a negative delta, which is also
  // below a positive window. With a window of 0, a delta of 0 passes.
  if (delta < window_secs) return {true, prefix("SUPPRESS", self_id, slice) + detail + ")"};
  return {false, prefix("PROCEED", self_id, slice) + detail + " \u2014 outside window)"};
}

GuardEnv default_guard_env(std::string_view self_id) {
  // The window function runs after this call may have returned, so it captures a string of its own
  // and not the caller's view.
  std::string id(self_id);
  return GuardEnv{
      [] { return std::chrono::system_clock::now(); },
      [id] {
        // The same window for every writer of Self's slices, whatever folder
        // the writing process happens to run in.
        if (common::id_validate::validate_id(id)) {
          // The id is validated before it becomes part of a path. An invalid id, an unreadable
          // info record or one without cwd falls through to the lookup that takes no folder.
          if (auto info = common::types::read_info_at(kz::perch_dir(id)); info && info->cwd) {
            return common::route_guard_window::read_route_guard_window_secs_in(*info->cwd);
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
  // A file that cannot be read counts as empty: it has no marker and so holds nothing back.
  const std::string on_disk = common::text_file::read_text_file(path).value_or(std::string());
  std::optional<PrecedenceMarker> stored = parse_precedence_marker(on_disk);

  // The model writes the live file with its own tools before its text is
  // routed, so the file may no longer show the direct write it overwrote;
  // the direct writer's commit still does.
  std::optional<std::string> committed;
  std::optional<PrecedenceMarker> committed_marker;
  if (source == kSourceLlm) {
    committed = common::tracked::committed_file_bytes(path.parent_path(), path.filename().string(),
                                                      common::tracked::kWriteLimit);
    if (committed) committed_marker = parse_precedence_marker(*committed);
    // A direct marker in the file itself takes precedence; the committed one steps in only when
    // the file shows another source or none.
    if (!is_direct(stored) && is_direct(committed_marker)) stored = committed_marker;
  }

  // The window is looked up only for llm, the one source whose verdict uses it.
  const std::int64_t window = source == kSourceLlm ? env.window_secs() : 0;
  const GuardVerdict verdict = judge_route_guard(self_id, slice, source, stored, env.now(), window);
  if (verdict.line) print_line(*verdict.line);

  if (verdict.suppress) {
    // Put the direct text back where the file no longer holds it.
    if (committed && committed_marker == stored && *committed != on_disk) {
      auto restored = common::atomic_write::atomic_write_string(path, *committed);
      print_line(restored ? "[ROUTE-GUARD] restored " + path.string() + " to its committed direct text"
                          : "[ROUTE-GUARD] restoring " + path.string() +
                                " failed: " + restored.error().message());
    }
    // A suppressed write shares this state with a missing slice, and a failed restore does not
    // change it; only the stderr lines tell them apart.
    return SliceWriteState::skipped_no_slice();
  }

  // The clock is read again here, so the stamped time can be slightly later than the one in the
  // verdict line.
  auto written = common::atomic_write::atomic_write_string(
      path, prepend_precedence_marker(content, source, common::time::unix_seconds(env.now())));
  if (!written) {
    return SliceWriteState::io_error("write " + path.string() + ": " + written.error().message());
  }
  return SliceWriteState::written();
}

}  // namespace live::echo_commune
