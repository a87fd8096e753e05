#include "common/base/env.hpp"

#include <cstdlib>

#include "common/base/utf8.hpp"

namespace common::env {

std::optional<std::string> text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view value(raw);
  if (!utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> non_empty(const char* name) {
  auto value = text(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace common::env
