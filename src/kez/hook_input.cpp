#include "kez/hook_input.hpp"

#include <cstdio>
#include <string>

namespace kez::hook_input {

namespace {

// Hook inputs are small; anything past this is not one.
constexpr std::size_t kMaxInput = 8 * 1024 * 1024;

}  // namespace

std::optional<common::json::Json> read() {
  std::string text;
  char buffer[65536];
  for (;;) {
    std::size_t n = std::fread(buffer, 1, sizeof buffer, stdin);
    if (n > 0) text.append(buffer, n);
    if (text.size() > kMaxInput) return std::nullopt;
    if (n < sizeof buffer) break;
  }
  auto parsed = common::json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed).value();
}

}  // namespace kez::hook_input
