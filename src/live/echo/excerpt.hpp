#pragma once
// The transcript excerpt of an echo commune: the conversational lines of a
// Claude Code session transcript (JSON Lines) written after the commune
// cursor, the newest of them within a byte budget, copied to an excerpt file
// for the summary run. Reads and writes only the paths it is given.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/base/result.hpp"

namespace live::echo_commune {

namespace fs = std::filesystem;

struct ExcerptStats {
  std::size_t bytes_written = 0;  // the kept lines, each with its line feed
  std::size_t lines_kept = 0;
  std::size_t unreadable_lines = 0;  // not valid UTF-8: neither judged nor written
  // Where the last whole line read ends: the next excerpt of the same
  // transcript begins there.
  std::uint64_t end_offset = 0;
  bool operator==(const ExcerptStats&) const = default;
};

// Why an excerpt failed: the step and the system's error.
struct ExcerptError {
  enum class Step { ReadTranscript, WriteExcerpt };
  Step step = Step::ReadTranscript;
  std::error_code code;
  // "read transcript: <error>", "write excerpt: <error>".
  std::string message() const;
};

// How the excerpt step ended.
struct ExcerptSource {
  enum class Kind { Extracted, IoError, Missing };
  Kind kind = Kind::Extracted;
  ExcerptStats stats;  // Extracted
  ExcerptError error;  // IoError, Missing

  // "extracted", "io-error", "missing".
  std::string_view tag() const;
};

// Whether a transcript line belongs in the excerpt: a JSON object whose
// string `timestamp` (RFC 3339) lies in a second after `last_epoch`, and that
// is an "assistant" line whose `message.content` array holds a "text" or
// "thinking" item, or a "user" line whose content is a string, an object, or
// an array without a "tool_result" item.
bool keep_line(std::string_view line, std::int64_t last_epoch);

// The longest transcript line that is judged: a longer one is passed over
// unjudged, as one that is not kept, and costs no more memory than this
// bound. The excerpt's budget is far smaller, so such a line is never kept
// either way; passing it over keeps the older lines before it, where a kept
// line too long for the budget would end the excerpt (see below).
inline constexpr std::size_t kMaxJudgedLineBytes = 4u << 20;

// Reads `src_jsonl` from byte `from` (the start when it lies past the end)
// as far as the last line feed within its size when opened, line by line (a
// line feed ends a line, and a carriage return before it goes too; what
// follows the last line feed is still being written and is left for the
// next excerpt), keeps the lines keep_line accepts, and writes the newest
// unbroken run of them whose sizes (length + 1) add up to at most
// `max_bytes` to `dst`, in transcript order, each followed by one line feed
// (a kept line that does not fit ends the run; one longer than
// kMaxJudgedLineBytes is not judged and ends nothing); `dst` is created or emptied,
// and empty when nothing is kept. Only the lines from the newest back to the
// first that would overflow the budget, or back to `from`, are judged; a
// line stamped at or before the cursor is passed over wherever it stands, so
// newer lines before it are still taken. The unreadable count covers every
// line from `from`. A transcript that does not exist fails with
// no_such_file_or_directory and `dst` is not touched; every other open, read
// or write failure is returned as it is, with the step it failed in.
common::Result<ExcerptStats, ExcerptError> extract_excerpt(const fs::path& src_jsonl,
                                                           const fs::path& dst,
                                                           std::int64_t last_epoch,
                                                           std::size_t max_bytes,
                                                           std::uint64_t from = 0);

// The outcome of extract_excerpt as the command tells it apart: Missing only
// for a transcript that does not exist.
ExcerptSource classify_excerpt(const common::Result<ExcerptStats, ExcerptError>& result);

}  // namespace live::echo_commune
