#include "kez/hook_input.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <exception>

#include "common/base/json.hpp"
#include "common/base/stdin_text.hpp"
#include "common/base/utf8.hpp"
#include "platform/std_input.hpp"

namespace kez::hook_input {

namespace {

// Hook inputs are small; anything past this is not one.
constexpr std::size_t kMaxInput = 8 * 1024 * 1024;

// A client hands a hook its input as it starts it: the wait is for a loaded
// machine, and it is all that a shell run whose standard input stays open
// and silent is held up.
constexpr std::chrono::milliseconds kInputWait{2000};

}  // namespace

bool read() {
  auto text = common::stdin_text::read_stdin(kMaxInput);
  return text && common::json::is_object_text(*text);
}

std::optional<std::string> read_accepted_text() {
  auto text = common::stdin_text::read_stdin(kMaxInput);
  if (!text || !common::utf8::is_valid(*text)) return std::nullopt;
  return std::move(text).value();
}

std::string read_text() { return read_accepted_text().value_or(std::string()); }

std::optional<std::string> read_text_if_given() {
  auto text = platform::read_stdin_within(kMaxInput, kInputWait);
  if (!text || !common::utf8::is_valid(*text)) return std::nullopt;
  return text;
}

Fields string_fields(std::string_view text, const std::vector<std::string_view>& keys) {
  Fields fields;
  fields.values.assign(keys.size(), std::nullopt);
  // The cheap shape check first: most malformed texts end here unparsed. It
  // also turns down a byte-order mark and a NUL, which the parser would pass.
  if (!common::json::is_object_text(text)) return fields;
  // The parser keeps the last of two equal keys; only a repeat among the
  // keys asked for, at the top level, makes the text malformed for them.
  std::vector<int> seen(keys.size(), 0);
  bool repeated = false;
  auto watch = [&](int depth, common::json::Json::parse_event_t event, common::json::Json& parsed) {
    if (event == common::json::Json::parse_event_t::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (key == keys[i] && ++seen[i] > 1) repeated = true;
      }
    }
    return true;
  };
  common::json::Json value;
  try {
    value = common::json::Json::parse(text.begin(), text.end(), watch);
  } catch (const std::exception&) {
    return fields;
  }
  if (repeated || !value.is_object()) return fields;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto it = value.find(std::string(keys[i]));
    if (it == value.end() || it->is_null()) continue;
    if (!it->is_string()) return fields;
    fields.values[i] = it->get<std::string>();
  }
  fields.malformed = false;
  return fields;
}

void write_out(std::string_view text) {
  std::fflush(stdout);
  while (!text.empty()) {
    // In pieces a count of either system's write call holds.
    const auto piece = static_cast<unsigned>(std::min<std::size_t>(text.size(), 1u << 30));
    const auto n = ::write(STDOUT_FILENO, text.data(), piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string context_line(std::string_view event, std::string_view context) {
  std::string line = R"({"hookSpecificOutput":{"hookEventName":")";
  line.append(event);
  line.append(R"(","additionalContext":)");
  line.append(common::json::quote(context));
  line.append("}}\n");
  return line;
}

std::string session_start_line(std::string_view context) {
  return context_line("SessionStart", context);
}

}  // namespace kez::hook_input
