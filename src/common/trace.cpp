/*
 * Tracing is read from ZUT_TRACE on each call; only the exact text "0" disables, so "false"
 * enables it.
 */
#include "common/trace.hpp"

#include <cstdlib>
#include <string_view>

#include "common/utf8.hpp"

namespace common::trace {

bool enabled() {
  const char* raw = std::getenv("ZUT_TRACE");
  if (raw == nullptr) return false;
  const std::string_view value(raw);
  return !value.empty() && value != "0" && utf8::is_valid(value);
}

}  // namespace common::trace
