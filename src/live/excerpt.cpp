/*
 * Filters a JSON Lines transcript down to its newest conversational lines within a byte budget and
 * writes them to another file. extract_excerpt reads fixed-size pieces, joins them into lines,
 * checks each line's UTF-8 on the way and asks keep_line about those that could fit. Kept lines
 * wait in a queue that drops its oldest when the budget is passed, and the target is opened only
 * after the whole transcript was read. classify_excerpt then sorts the result into the three
 * outcomes the command reports.
 */
#include "live/excerpt.hpp"

#include <cerrno>
#include <cstdio>
#include <deque>
#include <memory>

#include "common/base/json.hpp"
#include "common/base/time.hpp"
#include "common/base/utf8.hpp"

namespace live::echo_commune {

namespace {

using common::json::Json;

constexpr std::size_t kReadBuffer = 8192;

// Call it straight after the failing operation, before errno can change. A failure that left errno
// at 0 becomes EIO, so the error never reads as success.
ExcerptError failed(ExcerptError::Step step) {
  return ExcerptError{step, std::error_code(errno != 0 ? errno : EIO, std::generic_category())};
}
constexpr auto kRead = ExcerptError::Step::ReadTranscript;
constexpr auto kWrite = ExcerptError::Step::WriteExcerpt;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Whether `items` is an array holding an object whose `type` is one of the
// names.
bool has_item_of_type(const Json& items, std::initializer_list<std::string_view> names) {
  if (!items.is_array()) return false;
  for (const auto& item : items) {
    // Items of another shape are skipped, so one odd entry does not hide a match later in the
    // array.
    if (!item.is_object()) continue;
    auto type = item.find("type");
    if (type == item.end() || !type->is_string()) continue;
    const auto& text = type->get_ref<const std::string&>();
    for (auto name : names) {
      if (text == name) return true;
    }
  }
  return false;
}

// UTF-8 checked piece by piece, for a line that arrives in several reads.
class Utf8Check {
 public:
  // Bytes that form no character yet are carried over to the next piece. For the two bytes C3 A9
  // split by a read, C3 is held back, then joined with A9 and accepted as one character of length
  // 2.
  void feed(std::string_view bytes) {
    if (!ok_) return;
    std::string joined;
    if (!carry_.empty()) {
      joined = carry_ + std::string(bytes);
      bytes = joined;
      carry_.clear();
    }
    std::size_t i = 0;
    while (i < bytes.size()) {
      if (static_cast<unsigned char>(bytes[i]) < 0x80) {
        ++i;
        continue;
      }
      std::size_t n = common::utf8::char_length(bytes.substr(i));
      if (n > 0) {
        // A UTF-8 character has at most four bytes, so with four or more at hand a length of 0
        // means the text is invalid, not merely cut.
        i += n;
      } else if (bytes.size() - i < 4) {
        // Perhaps a character cut by the read; the next piece decides.
        carry_ = std::string(bytes.substr(i));
        return;
      } else {
        ok_ = false;
        return;
      }
    }
  }
  // Ask this once the line is complete: bytes still carried then are a character that was never
  // finished, and make the line invalid.
  bool valid() const { return ok_ && common::utf8::is_valid(carry_); }
  void reset() {
    ok_ = true;
    carry_.clear();
  }

 private:
  bool ok_ = true;
  std::string carry_;
};

}  // namespace

std::string ExcerptError::message() const {
  return std::string(step == Step::ReadTranscript ? "read transcript: " : "write excerpt: ") +
         code.message();
}

std::string_view ExcerptSource::tag() const {
  switch (kind) {
    case Kind::Extracted: return "extracted";
    case Kind::IoError: return "io-error";
    case Kind::Missing: return "missing";
  }
  return {};
}

bool keep_line(std::string_view line, std::int64_t last_epoch) {
  auto parsed = common::json::parse(line);
  if (!parsed || !parsed->is_object()) return false;
  const Json& entry = *parsed;
  auto timestamp = entry.find("timestamp");
  if (timestamp == entry.end() || !timestamp->is_string()) return false;
  auto when = common::time::parse_rfc3339(timestamp->get_ref<const std::string&>());
  // The cursor's own second counts as already read: with a cursor of 1000, a stamp of 1000 is
  // dropped and 1001 goes on.
  if (!when || *when <= last_epoch) return false;
  auto type = entry.find("type");
  if (type == entry.end() || !type->is_string()) return false;

  // Stays null when `message` is missing, is no object or has no `content`; both kinds of line are
  // then refused.
  const Json* content = nullptr;
  if (auto message = entry.find("message"); message != entry.end() && message->is_object()) {
    if (auto found = message->find("content"); found != message->end()) content = &*found;
  }
  const auto& kind = type->get_ref<const std::string&>();
  if (kind == "assistant") return content && has_item_of_type(*content, {"text", "thinking"});
  if (kind == "user") {
    if (!content) return false;
    if (content->is_string() || content->is_object()) return true;
    // An empty array passes here, since it holds no tool result, while an assistant line with an
    // empty array is refused.
    if (content->is_array()) return !has_item_of_type(*content, {"tool_result"});
    return false;
  }
  return false;
}

common::Result<ExcerptStats, ExcerptError> extract_excerpt(const fs::path& src_jsonl,
                                                           const fs::path& dst,
                                                           std::int64_t last_epoch,
                                                           std::size_t max_bytes) {
  errno = 0;
  File in(std::fopen(src_jsonl.c_str(), "rb"));
  if (!in) return common::err(failed(kRead));

  ExcerptStats stats;
  std::deque<std::string> kept;
  std::size_t total = 0;
  // A line longer than this can never fit the budget (its carriage return may
  // still go), so no more of it is held than that.
  const std::size_t hold_limit = max_bytes + 1;
  std::string line;
  bool overlong = false;
  Utf8Check check;

  // Judges the collected line and then resets the per-line state, whichever branch was taken.
  // Invalid UTF-8 is counted first, so it is counted for overlong lines too.
  auto finish_line = [&](bool ended_by_line_feed) {
    if (!check.valid()) {
      ++stats.unreadable_lines;
    } else if (!overlong) {
      if (ended_by_line_feed && !line.empty() && line.back() == '\r') line.pop_back();
      // The 1 is the line feed written after the line. A line that exceeds the budget alone is
      // skipped and pushes no kept line out.
      if (line.size() + 1 <= max_bytes && keep_line(line, last_epoch)) {
        // Added before the move on the next line, which leaves `line` without a dependable size.
        // With a budget of 10 and lines of 4, 3 and 4 bytes, the total runs 5, 9, 14; dropping the
        // first brings it back to 9.
        total += line.size() + 1;
        kept.push_back(std::move(line));
        // The newest lines stay: drop the oldest until the budget holds.
        while (total > max_bytes && !kept.empty()) {
          total -= kept.front().size() + 1;
          kept.pop_front();
        }
      }
    }
    line.clear();
    overlong = false;
    check.reset();
  };
  auto take = [&](std::string_view piece) {
    // Fed before the overlong test, so the check sees the whole line even when its text is no
    // longer held.
    check.feed(piece);
    if (overlong) return;
    if (line.size() + piece.size() > hold_limit) {
      overlong = true;
      line.clear();
      return;
    }
    line.append(piece);
  };

  char buf[kReadBuffer];
  bool pending = false;  // bytes of an unfinished line were read
  for (;;) {
    // Cleared before each read, so that a failure is not reported with an errno left from an
    // earlier call.
    errno = 0;
    std::size_t got = std::fread(buf, 1, sizeof buf, in.get());
    std::string_view chunk(buf, got);
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        take(chunk);
        pending = true;
        break;
      }
      take(chunk.substr(0, nl));
      finish_line(true);
      pending = false;
      chunk.remove_prefix(nl + 1);
    }
    // A full buffer means there may be more; only a short read can be the end of the file or an
    // error.
    if (got < sizeof buf) {
      // A read that fails ends the excerpt: counting it as a line and going
      // on could go on for good.
      if (std::ferror(in.get())) return common::err(failed(kRead));
      if (std::feof(in.get())) break;
    }
  }
  // Text after the last line feed is judged as a line too, but a carriage return at its end stays.
  if (pending) finish_line(false);
  in.reset();

  errno = 0;
  File out(std::fopen(dst.c_str(), "wb"));
  if (!out) return common::err(failed(kWrite));
  for (const auto& kept_line : kept) {
    if (std::fwrite(kept_line.data(), 1, kept_line.size(), out.get()) != kept_line.size() ||
        std::fputc('\n', out.get()) == EOF) {
      return common::err(failed(kWrite));
    }
    stats.bytes_written += kept_line.size() + 1;
    ++stats.lines_kept;
  }
  // Closing flushes buffered bytes, so a full disk may show up only here. release() gives up
  // ownership first, which keeps the deleter from closing the file a second time.
  if (std::fclose(out.release()) != 0) return common::err(failed(kWrite));
  return stats;
}

ExcerptSource classify_excerpt(const common::Result<ExcerptStats, ExcerptError>& result) {
  if (result) return {ExcerptSource::Kind::Extracted, *result, {}};
  // The step is compared as well: the same error code from opening the target, for instance when
  // its folder is missing, is an IoError.
  if (result.error().step == kRead && result.error().code == std::errc::no_such_file_or_directory) {
    return {ExcerptSource::Kind::Missing, {}, result.error()};
  }
  return {ExcerptSource::Kind::IoError, {}, result.error()};
}

}  // namespace live::echo_commune
