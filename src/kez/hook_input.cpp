#include "kez/hook_input.hpp"

#include "common/stdin_text.hpp"

namespace kez::hook_input {

namespace {

// Hook inputs are small; anything past this is not one.
constexpr std::size_t kMaxInput = 8 * 1024 * 1024;

}  // namespace

std::optional<common::json::Json> read() {
  auto text = common::read_stdin(kMaxInput);
  if (!text) return std::nullopt;
  auto parsed = common::json::parse(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed).value();
}

}  // namespace kez::hook_input
