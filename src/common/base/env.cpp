/*
 * Filters platform environment lookups through a UTF-8 check in `text`, on which `non_empty`
 * builds.
 */
#include "common/base/env.hpp"

#include "common/base/utf8.hpp"
#include "platform/env.hpp"

namespace common::env {

std::optional<std::string> text(const char* name) {
  auto value = platform::env::get(name);
  if (!value || !utf8::is_valid(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> non_empty(const char* name) {
  auto value = text(name);
  // `value` is tested first, as `->` on an empty optional is undefined.
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace common::env
