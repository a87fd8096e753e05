#pragma once
// The load of a fault test: quick by default, raised by an environment
// variable for a full run.

#include <cstdlib>

namespace testenv {

// The positive number in the variable `name`, else `fallback`.
inline int count_from_env(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  const int value = std::atoi(text);
  return value > 0 ? value : fallback;
}

}  // namespace testenv
