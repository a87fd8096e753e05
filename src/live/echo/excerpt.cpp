#include "live/echo/excerpt.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "common/base/json.hpp"
#include "common/base/time.hpp"
#include "common/base/utf8.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"

namespace live::echo_commune {

namespace {

using common::json::Json;

// Large reads: the forward pass over a long transcript is bounded by them.
constexpr std::size_t kReadBuffer = 256 * 1024;

ExcerptError failed(ExcerptError::Step step) {
  return ExcerptError{step, std::error_code(errno != 0 ? errno : EIO, std::generic_category())};
}
ExcerptError failed(ExcerptError::Step step, std::error_code ec) { return ExcerptError{step, ec}; }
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

// Whether an entry of a time after the cursor belongs in the excerpt.
bool keep_after_cursor(const Json& entry) {
  auto type = entry.find("type");
  if (type == entry.end() || !type->is_string()) return false;

  const Json* content = nullptr;
  if (auto message = entry.find("message"); message != entry.end() && message->is_object()) {
    if (auto found = message->find("content"); found != message->end()) content = &*found;
  }
  const auto& kind = type->get_ref<const std::string&>();
  if (kind == "assistant") return content && has_item_of_type(*content, {"text", "thinking"});
  if (kind == "user") {
    if (!content) return false;
    if (content->is_string() || content->is_object()) return true;
    if (content->is_array()) return !has_item_of_type(*content, {"tool_result"});
    return false;
  }
  return false;
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF)
// checked a byte at a time across a whole transcript, counting the lines it
// fails on. ASCII runs, nearly all of a transcript, are skipped a word at a
// time; a line already known to fail is skipped to its line feed.
class UnreadableCount {
 public:
  void feed(const char* buf, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
      if (bad_) {
        const void* nl = std::memchr(buf + i, '\n', n - i);
        if (!nl) return;
        end_line();
        i = static_cast<std::size_t>(static_cast<const char*>(nl) - buf) + 1;
        continue;
      }
      if (need_ == 0) {
        i = common::utf8::skip_ascii(buf, i, n);
        if (i == n) return;
      }
      step(static_cast<unsigned char>(buf[i]));
      ++i;
    }
  }
  // The count of the lines that a line feed ended; what follows the last
  // one is still being written and is judged by the next excerpt.
  std::size_t finish() const { return count_; }

 private:
  void step(unsigned char c) {
    if (need_ > 0) {
      if (c < lo_ || c > hi_) {
        if (c == '\n') {
          end_line();
        } else {
          bad_ = true;
        }
        return;
      }
      --need_;
      lo_ = 0x80;
      hi_ = 0xBF;
      return;
    }
    // A lead byte (ASCII never reaches here with nothing awaited).
    lo_ = 0x80;
    hi_ = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need_ = 1;
    } else if (c == 0xE0) {
      need_ = 2;
      lo_ = 0xA0;
    } else if (c == 0xED) {
      need_ = 2;
      hi_ = 0x9F;
    } else if (c >= 0xE1 && c <= 0xEF) {
      need_ = 2;
    } else if (c == 0xF0) {
      need_ = 3;
      lo_ = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      need_ = 3;
    } else if (c == 0xF4) {
      need_ = 3;
      hi_ = 0x8F;
    } else {
      bad_ = true;
    }
  }
  void end_line() {
    ++count_;
    bad_ = false;
    need_ = 0;
  }

  bool bad_ = false;
  int need_ = 0;
  unsigned char lo_ = 0x80, hi_ = 0xBF;
  std::size_t count_ = 0;
};

// The kept lines, newest first, read from the transcript's end backwards: a
// line is judged only until the budget is full, so what lies before the
// excerpt is never read.
class NewestLines {
 public:
  NewestLines(std::size_t max_bytes, std::int64_t last_epoch)
      : max_bytes_(max_bytes), last_epoch_(last_epoch) {}

  // Takes the bytes that come just before everything fed so far; `at_start`
  // when they begin the transcript. False once the budget is full.
  bool feed(std::string_view block, bool at_start) {
    // Lines end at line feeds, so every line feed in `block` ends a line
    // whose start is the next line feed before it (or the block's start).
    std::size_t end = block.size();
    for (;;) {
      auto nl = end == 0 ? std::string_view::npos : block.rfind('\n', end - 1);
      if (nl == std::string_view::npos) break;
      prepend(block.substr(nl + 1, end - nl - 1));
      if (!line_done()) return false;
      end = nl;
    }
    prepend(block.substr(0, end));
    if (at_start && !line_done()) return false;
    return true;
  }

  std::vector<std::string>& newest_first() { return kept_; }

 private:
  // Pieces arrive last first; they are joined once the line is whole, so a
  // long line costs one copy, not one per block. A line past the longest
  // that is judged is let go as soon as it is known to be one: however long
  // it is, it costs no more than that bound.
  void prepend(std::string_view piece) {
    if (piece.empty() || passing_over_) return;
    held_ += piece.size();
    if (held_ > kMaxJudgedLineBytes) {
      passing_over_ = true;
      pieces_.clear();
      held_ = 0;
      return;
    }
    pieces_.emplace_back(piece);
  }

  std::string take_line() {
    std::size_t size = 0;
    for (const auto& piece : pieces_) size += piece.size();
    std::string line;
    line.reserve(size);
    for (auto piece = pieces_.rbegin(); piece != pieces_.rend(); ++piece) line += *piece;
    pieces_.clear();
    return line;
  }

  // The line gathered so far is whole; judges it. False once the budget is
  // full: the excerpt is the newest unbroken run of kept lines that fits, so
  // a kept line that does not fit (however long) ends it, and nothing older
  // is taken. A line of the cursor's second or before is passed over like
  // any other that is not kept: a client may write a line out of time order,
  // and the lines around it are still new. The transcript's last line, which
  // no line feed ends, keeps its carriage return.
  bool line_done() {
    if (passing_over_) {
      passing_over_ = false;
      first_ = false;
      return true;
    }
    held_ = 0;
    std::string line = take_line();
    const bool ended_by_line_feed = !first_;
    if (first_) {
      first_ = false;
      // A transcript that ends with a line feed has no line after it.
      if (line.empty()) return true;
    }
    if (!common::utf8::is_valid(line)) return true;
    if (ended_by_line_feed && !line.empty() && line.back() == '\r') line.pop_back();
    if (!keep_line(line, last_epoch_)) return true;
    if (total_ + line.size() + 1 > max_bytes_) return false;
    total_ += line.size() + 1;
    kept_.push_back(std::move(line));
    return true;
  }

  const std::size_t max_bytes_;
  const std::int64_t last_epoch_;
  std::vector<std::string> pieces_;
  std::size_t held_ = 0;       // the bytes of `pieces_`
  bool passing_over_ = false;  // the line being gathered is too long to judge
  bool first_ = true;          // the segment after the transcript's last line feed
  std::size_t total_ = 0;
  std::vector<std::string> kept_;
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
  return when && *when > last_epoch && keep_after_cursor(entry);
}

common::Result<ExcerptStats, ExcerptError> extract_excerpt(const fs::path& src_jsonl,
                                                           const fs::path& dst,
                                                           std::int64_t last_epoch,
                                                           std::size_t max_bytes,
                                                           std::uint64_t from) {
  // Both passes stop at the size the transcript had when it was opened, so a
  // session that writes on meanwhile cannot make them disagree.
  platform::fs::PositionalReader in;
  if (auto ec = in.open(src_jsonl)) return common::err(failed(kRead, ec));
  std::vector<char> buf(kReadBuffer);
  // A transcript shorter than where the last excerpt ended is another one
  // (replaced, or cut short): it is read from its start, and the time
  // cursor tells which of its lines are new.
  if (from > in.size()) from = 0;

  // The end of the last whole line, found from the transcript's end.
  std::uint64_t end = from;
  for (std::uint64_t at = in.size(); at > from;) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), at - from));
    if (auto ec = in.read_at(buf.data(), want, at - want)) return common::err(failed(kRead, ec));
    at -= want;
    std::size_t i = want;
    while (i > 0 && buf[i - 1] != '\n') --i;
    if (i > 0) {
      end = at + i;
      break;
    }
  }

  // Backwards from the end of the last whole line to `from`: the newest kept
  // lines, until the budget is full. What lies before `from` was read by the
  // last excerpt, so each line is judged by one excerpt only, and the time
  // cursor alone decides which of them are new.
  NewestLines newest(max_bytes, last_epoch);
  for (std::uint64_t at = end; at > from;) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), at - from));
    if (auto ec = in.read_at(buf.data(), want, at - want)) return common::err(failed(kRead, ec));
    at -= want;
    if (!newest.feed(std::string_view(buf.data(), want), at == from)) break;
  }

  // Forwards: every line from `from` that is not UTF-8 is counted.
  UnreadableCount unreadable;
  for (std::uint64_t offset = from; offset < end;) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end - offset));
    if (auto ec = in.read_at(buf.data(), want, offset)) return common::err(failed(kRead, ec));
    unreadable.feed(buf.data(), want);
    offset += want;
  }

  ExcerptStats stats;
  stats.unreadable_lines = unreadable.finish();
  stats.end_offset = end;
  errno = 0;
  File out(platform::open_stream(dst, "wb"));
  if (!out) return common::err(failed(kWrite));
  auto& kept = newest.newest_first();
  for (auto line = kept.rbegin(); line != kept.rend(); ++line) {
    if (std::fwrite(line->data(), 1, line->size(), out.get()) != line->size() ||
        std::fputc('\n', out.get()) == EOF) {
      return common::err(failed(kWrite));
    }
    stats.bytes_written += line->size() + 1;
    ++stats.lines_kept;
  }
  if (std::fclose(out.release()) != 0) return common::err(failed(kWrite));
  return stats;
}

ExcerptSource classify_excerpt(const common::Result<ExcerptStats, ExcerptError>& result) {
  if (result) return {ExcerptSource::Kind::Extracted, *result, {}};
  if (result.error().step == kRead && result.error().code == std::errc::no_such_file_or_directory) {
    return {ExcerptSource::Kind::Missing, {}, result.error()};
  }
  return {ExcerptSource::Kind::IoError, {}, result.error()};
}

}  // namespace live::echo_commune
