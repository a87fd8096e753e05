#pragma once
// The precedence marker of a stored context file and the route guard that
// reads it.
//
// Two kinds of writer put context into the same files of the tracked store:
// Self's own words ("direct": an inbound commune, a signoff) and the Psyche's
// model ("llm", after each of its turns). Every file the guarded writer
// writes carries one marker line naming the source of its last write and
// when it was made:
//
//   <!-- zut:source=direct zut:routed_at=2026-05-22T18:30:00Z -->
//
// on line 1, or right after a leading front matter so that the stamp stays
// at the first byte. A model write that meets a direct write younger than the
// route-guard window goes through only when it loses none of the direct
// text: one that keeps it is written; one that lacks sections of Self's
// words is written with those sections kept after it; one that would drop a
// whole direct slice is held back, and the file keeps the direct text.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace live::context_route {

namespace fs = std::filesystem;

// What became of one slice of a two-slice text.
struct SliceWriteState {
  enum class Kind {
    Written,               // the slice's file was replaced whole
    SkippedNoSlice,        // the text held no such slice
    SkippedHeldBack,       // the guard held a model write back over a direct one
    SkippedNoProjectName,  // a project slice, but no project for the agent
    IoError,               // not written; `text` names the step and the error
  };
  Kind kind = Kind::Written;
  std::string text;

  static SliceWriteState written() { return {Kind::Written, {}}; }
  static SliceWriteState skipped_no_slice() { return {Kind::SkippedNoSlice, {}}; }
  static SliceWriteState skipped_held_back() { return {Kind::SkippedHeldBack, {}}; }
  static SliceWriteState skipped_no_project_name() { return {Kind::SkippedNoProjectName, {}}; }
  static SliceWriteState io_error(std::string text) { return {Kind::IoError, std::move(text)}; }

  bool is_written() const { return kind == Kind::Written; }
  bool is_io_error() const { return kind == Kind::IoError; }
  // "Written", "SkippedNoSlice", "SkippedHeldBack", "SkippedNoProjectName",
  // `IoError("...")`.
  std::string debug() const;
  bool operator==(const SliceWriteState&) const = default;
};

struct PrecedenceMarker {
  std::string source;
  std::string routed_at;  // as written
  bool operator==(const PrecedenceMarker&) const = default;
};

// Self's words that are no whole two-slice text (a signoff message, a commune
// drop without tags) are added to the stored live context as a section of
// their own under this heading, never put in its place.
inline constexpr std::string_view kSelfWordsHeading = "## From Self: ";
// "## From Self: <word> (written <local RFC 3339 time now>)".
std::string self_words_heading(std::string_view word);
// Each section of Self's words in `text`: from its heading (at a line start)
// to the next such heading or the end, white space at its end left off.
std::vector<std::string_view> self_word_sections(std::string_view text);

inline constexpr std::string_view kSourceDirect = "direct";
inline constexpr std::string_view kSourceLlm = "llm";

// "<!-- zut:source=<source> zut:routed_at=<UTC time> -->" and a line feed.
std::string precedence_marker_line(std::string_view source, std::int64_t unix_seconds);

// `content` with a marker of `source` made at `unix_seconds` in its place,
// replacing a line there that begins "<!-- zut:source=". No line feed is
// added at the end.
std::string prepend_precedence_marker(std::string_view content, std::string_view source,
                                      std::int64_t unix_seconds);
// The same, made now.
std::string prepend_precedence_marker(std::string_view content, std::string_view source);

// The marker at its place in `content`; a marker anywhere else is not seen.
std::optional<PrecedenceMarker> parse_precedence_marker(std::string_view content);
// The marker that one line makes: "<!-- ", blank-separated pieces of which
// "zut:source=..." and "zut:routed_at=..." are taken (a later piece of a key
// wins), " -->". Nothing when either key is missing.
std::optional<PrecedenceMarker> parse_precedence_marker_fields(std::string_view line);

// The guard's judgement of one write.
struct GuardVerdict {
  bool suppress = false;
  std::optional<std::string> line;  // the "[ROUTE-GUARD]" decision line, without line feed
};

using Instant = std::chrono::system_clock::time_point;

// Judges a write of `source` over the `stored` marker at `now` with the window
// (seconds): a direct write always proceeds; a model write is held back while
// a stored direct marker is younger than the window (now - routed_at, both at
// full precision, the difference cut to whole seconds toward zero, less than
// the window). Any other source proceeds without a line.
GuardVerdict judge_route_guard(std::string_view self_id, std::string_view slice,
                               std::string_view source,
                               const std::optional<PrecedenceMarker>& stored, Instant now,
                               std::int64_t window_secs);

// Where the guarded writer takes its clock and window from.
struct GuardEnv {
  std::function<Instant()> now;
  std::function<std::int64_t()> window_secs;
};
// The system clock, and the window of Self's project: `.planning/config.json`
// in the folder its perch record names as `cwd`; in the current folder only
// when there is no such record.
GuardEnv default_guard_env(std::string_view self_id);

// The guarded write of one slice (`slice` is "live" or "project" and, with
// `self_id`, only shows in the decision line): the decision line on standard
// error, then either the file replaced whole (through a temporary sibling) by
// `content` under a fresh marker of `source`, or, when held back,
// SkippedHeldBack with the file holding the direct text. For a model write the
// last committed version of the file is judged too when the folder is a
// worktree of the store: the model may already have overwritten the file
// itself, and then the committed direct text is put back.
SliceWriteState write_slice_with_precedence(std::string_view self_id, std::string_view slice,
                                            const fs::path& path, std::string_view content,
                                            std::string_view source);
SliceWriteState write_slice_with_precedence(std::string_view self_id, std::string_view slice,
                                            const fs::path& path, std::string_view content,
                                            std::string_view source, const GuardEnv& env);

}  // namespace live::context_route
