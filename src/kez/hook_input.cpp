#include "kez/hook_input.hpp"

#include <cstddef>

#include "common/json.hpp"
#include "common/stdin_text.hpp"

namespace kez::hook_input {

namespace {

// Hook inputs are small; anything past this is not one.
constexpr std::size_t kMaxInput = 8 * 1024 * 1024;

}  // namespace

bool read() {
  auto text = common::stdin_text::read_stdin(kMaxInput);
  return text && common::json::is_object_text(*text);
}

}  // namespace kez::hook_input
