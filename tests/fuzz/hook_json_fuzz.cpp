// The hook's input check, which looks at the bytes once without building
// anything, against the full JSON parser: on every text both must tell the
// same whether it is one JSON object. The check does not look for repeated
// keys, which the record parser refuses, and it takes every number the
// grammar allows, where the full parser refuses one beyond the range of a
// double (such as 1e400): those are the only differences allowed.

#include <nlohmann/json.hpp>

#include "common/base/json.hpp"
#include "fuzz_check.hpp"

namespace {

bool starts_object(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\r");
  return first != std::string_view::npos && text[first] == '{';
}

// A number the full parser refuses only for its range: a parse that stops at
// it with the out-of-range error.
bool refused_for_range(std::string_view text) {
  try {
    const auto value = nlohmann::ordered_json::parse(text.begin(), text.end());
    FUZZ_CHECK(!value.is_discarded());
  } catch (const nlohmann::json::out_of_range&) {
    return true;
  } catch (const std::exception&) {
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const bool quick = common::json::is_object_text(text);

  // The grammar alone: the full parser's acceptor, which keeps no keys. A
  // NUL byte or a byte-order mark is never part of JSON text here.
  const bool grammar = text.find('\0') == std::string_view::npos &&
                       !text.starts_with("\xEF\xBB\xBF") &&
                       nlohmann::ordered_json::accept(text.begin(), text.end());
  if (grammar) {
    FUZZ_CHECK(quick == starts_object(text));
  } else if (quick) {
    FUZZ_CHECK(refused_for_range(text));
  }

  // The record parser agrees wherever it succeeds, and refuses an object the
  // check takes only for a repeated key or a number's range.
  auto parsed = common::json::parse(text);
  if (parsed) {
    FUZZ_CHECK(quick == parsed->is_object());
  } else if (quick) {
    FUZZ_CHECK(parsed.error().starts_with("duplicate field `") || refused_for_range(text));
  }
  return 0;
}
