#include "live/wrapper/log.hpp"

#include <algorithm>
#include <system_error>

#include "common/base/time.hpp"
#include "common/base/trace.hpp"
#include "common/base/utf8.hpp"
#include "common/home/kezery.hpp"
#include "platform/fs.hpp"

namespace live::wrapper {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBlockPrefix = ">>>  ";

std::string stamped(std::string_view msg) {
  std::string line = "[";
  line += common::time::format_local_clock(common::time::now_unix());
  line += "] ";
  // A line break inside the message starts an indented line, so that only
  // the wrapper's own lines begin with a stamp: a reader of the log (a start
  // waiting for its launch) can trust a stamped line to be one.
  for (std::size_t i = 0; i < msg.size(); ++i) {
    line += msg[i];
    if (msg[i] == '\n' && i + 1 < msg.size()) line += "    ";
  }
  line += '\n';
  return line;
}

// One append, after moving a full log aside.
void append(const fs::path& log, std::string_view text, std::uintmax_t rotate_at) {
  std::error_code ec;
  const auto size = fs::file_size(log, ec);
  if (!ec && size >= rotate_at) {
    fs::path aside = log;
    aside += ".1";
    platform::fs::rename_over(log, aside);
  }
  platform::fs::append_private(log, text);
}

}  // namespace

fs::path wrapper_log_path(std::string_view self_id) {
  return common::kezery::zut_home() / "logs" / ("psyche-wrapper-" + std::string(self_id) + ".log");
}

std::string block_lines(std::string_view text) {
  if (common::utf8::trim(text).empty()) return std::string(kBlockPrefix) + "(empty)\n";
  std::string out;
  for (const auto line : common::utf8::split_lines(text)) {
    out += kBlockPrefix;
    out += line;
    out += '\n';
  }
  return out;
}

void write_log_line(const fs::path& log, std::string_view msg, std::uintmax_t rotate_at) {
  append(log, stamped(msg), rotate_at);
}

void write_log_block(const fs::path& log, std::string_view header, std::string_view text,
                     std::uintmax_t rotate_at) {
  append(log, stamped(header) + block_lines(text), rotate_at);
}

void write_log_private_block(const fs::path& log, std::string_view header, std::string_view text,
                             std::uintmax_t rotate_at) {
  if (common::trace::enabled() || common::utf8::trim(text).empty()) {
    write_log_block(log, header, text, rotate_at);
    return;
  }
  append(
      log,
      stamped(header) + std::string(kBlockPrefix) + "(" + std::to_string(text.size()) + " bytes)\n",
      rotate_at);
}

bool LogFollower::appeared(std::string_view text) {
  if (text.empty()) return false;
  // Opened without waiting: a pipe in the log's place reads as empty.
  platform::fs::PositionalReader in;
  if (in.open(log_)) return false;
  const std::uint64_t size = in.size();
  if (size < offset_) {
    offset_ = 0;
    carry_.clear();
  }
  if (size == offset_) return false;
  char buffer[65536];
  while (offset_ < size) {
    const auto got =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, size - offset_));
    if (in.read_at(buffer, got, offset_)) return false;
    offset_ += got;
    carry_.append(buffer, got);
    if (carry_.find(text) != std::string::npos) return true;
    // Only a beginning of `text` can be left at the end.
    if (carry_.size() >= text.size()) carry_.erase(0, carry_.size() - (text.size() - 1));
  }
  return false;
}

}  // namespace live::wrapper
