/*
 * Reads and changes the process environment through the C library, copying each view into a
 * std::string first because those calls need NUL-terminated text.
 */
#include "platform/env.hpp"

#include <cstdlib>

namespace platform::env {

std::optional<std::string> get(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool set(std::string_view name, std::string_view value) {
  return ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) == 0;
}

bool unset(std::string_view name) { return ::unsetenv(std::string(name).c_str()) == 0; }

}  // namespace platform::env
