/*
 * Turns the raw standard output of a run into one reply text by trying one shape after another: a
 * single JSON value with a string "result", then JSON read line by line, then the bare text. Input
 * that does not parse is no error; it moves on to the next shape, and blank output gives an empty
 * string.
 */
#include "live/wrapper/reply_text.hpp"

#include <optional>
#include <vector>

#include "common/base/json.hpp"
#include "common/base/utf8.hpp"

namespace live::wrapper {

namespace {

// The pointer leads into `value`, so it is good only as long as that JSON lives. A non-object, a
// missing key and a non-string value all give null.
const common::json::Json* string_member(const common::json::Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? &*it : nullptr;
}

}  // namespace

std::string extract_reply_text(std::string_view output) {
  const std::string_view trimmed = common::utf8::trim(output);
  if (trimmed.empty()) return "";
  if (auto whole = common::json::parse(trimmed)) {
    if (const auto* result = string_member(*whole, "result")) return result->get<std::string>();
  }
  std::vector<std::string> texts;
  std::optional<std::string> last_result;
  for (auto line : common::utf8::split_lines(trimmed)) {
    line = common::utf8::trim(line);
    if (line.empty()) continue;
    auto parsed = common::json::parse(line);
    // Lines that are not JSON are passed over, so stray text in the stream does not hide the
    // reply.
    if (!parsed) continue;
    const auto* type = string_member(*parsed, "type");
    if (type && *type == "assistant") {
      const auto pointer = common::json::Json::json_pointer("/message/content");
      if (parsed->contains(pointer) && (*parsed)[pointer].is_array()) {
        for (const auto& element : (*parsed)[pointer]) {
          const auto* kind = string_member(element, "type");
          const auto* text = string_member(element, "text");
          if (kind && *kind == "text" && text) texts.push_back(text->get<std::string>());
        }
      }
    }
    if (const auto* result = string_member(*parsed, "result"))
      last_result = result->get<std::string>();
  }
  // Text blocks win over any "result" line: blocks "a" and "b" followed by a result "c" give
  // "a\nb".
  if (!texts.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) joined += (i ? "\n" : "") + texts[i];
    return joined;
  }
  if (last_result) return *last_result;
  return std::string(trimmed);
}

}  // namespace live::wrapper
