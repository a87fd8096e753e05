#pragma once
// The load of a fault test: quick by default, raised by an environment
// variable for a full run.

#include <cstdlib>

#include "platform/env.hpp"

namespace testenv {

// The positive number in the variable `name`, else `fallback`.
inline int count_from_env(const char* name, int fallback) {
  const auto text = platform::env::get(name);
  if (!text) return fallback;
  const int value = std::atoi(text->c_str());
  return value > 0 ? value : fallback;
}

}  // namespace testenv
