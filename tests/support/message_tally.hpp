#pragma once
// Counts where each message of a test ended up: the `msg` event lines that
// listeners printed, the `<kez_messages>` blocks that hooks showed and the rows
// still pending in a spool, so that a test can tell lost and doubled messages
// apart. Bodies are told apart by their text, so each test sends unique ones.

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/event_escape.hpp"

namespace testenv {

class MessageTally {
 public:
  explicit MessageTally(std::set<std::string> expected) : expected_(std::move(expected)) {}

  // Every line of a listener's standard output; a last line without its line
  // feed (the listener died while writing it) is counted in `cut_lines`.
  void add_poll_output(std::string_view out) {
    while (!out.empty()) {
      auto nl = out.find('\n');
      if (nl == std::string_view::npos) {
        ++cut_lines;
        return;
      }
      add_event_line(out.substr(0, nl));
      out.remove_prefix(nl + 1);
    }
  }

  // One `msg` event line; other lines (the pulse line) are skipped.
  void add_event_line(std::string_view line) {
    constexpr std::string_view open = "<EVENT type=\"msg\" from=\"";
    constexpr std::string_view close = "</EVENT>";
    if (!line.starts_with(open)) return;
    auto start = line.find('>');
    if (start == std::string_view::npos || !line.ends_with(close)) {
      ++cut_lines;
      return;
    }
    line.remove_suffix(close.size());
    add_body(common::event_escape::event_body_unescape(line.substr(start + 1)));
  }

  // Every message element of a hook's block (bodies without markup).
  void add_hook_block(std::string_view block) {
    constexpr std::string_view open = "<kez_message from=\"";
    constexpr std::string_view close = "</kez_message>";
    for (auto at = block.find(open); at != std::string_view::npos; at = block.find(open, at)) {
      auto start = block.find('>', at);
      auto end = block.find(close, at);
      if (start == std::string_view::npos || end == std::string_view::npos) return;
      add_body(std::string(block.substr(start + 1, end - start - 1)));
      at = end;
    }
  }

  void add_body(const std::string& body) { ++seen_[body]; }

  std::vector<std::string> lost() const {
    std::vector<std::string> out;
    for (const auto& body : expected_) {
      if (!seen_.contains(body)) out.push_back(body);
    }
    return out;
  }
  std::vector<std::string> doubled() const {
    std::vector<std::string> out;
    for (const auto& [body, count] : seen_) {
      if (count > 1) out.push_back(body);
    }
    return out;
  }
  std::vector<std::string> unexpected() const {
    std::vector<std::string> out;
    for (const auto& [body, count] : seen_) {
      if (!expected_.contains(body)) out.push_back(body);
    }
    return out;
  }
  std::size_t seen(const std::string& body) const {
    auto it = seen_.find(body);
    return it == seen_.end() ? 0 : it->second;
  }

  std::size_t cut_lines = 0;

 private:
  std::set<std::string> expected_;
  std::map<std::string, std::size_t> seen_;
};

// The first few texts of a list, for a failure message.
inline std::string sample(const std::vector<std::string>& texts, std::size_t n = 5) {
  std::string out;
  for (std::size_t i = 0; i < texts.size() && i < n; ++i) out += (i ? ", " : "") + texts[i];
  if (texts.size() > n) out += ", ...";
  return out;
}

}  // namespace testenv
