/*
 * Parses a plain X.Y.Z version by locating exactly two dots and converting the three pieces around
 * them; one bad piece makes the whole result nothing.
 */
#include "common/base/version.hpp"

#include <charconv>

namespace common::version {

namespace {

std::optional<std::uint32_t> part_of(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: "4294967296" sets ec to out of range and gives nothing
  // instead of a wrapped value. Leading zeros pass, so "01" is 1.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  auto first = text.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = text.find('.', first + 1);
  if (second == std::string_view::npos || text.find('.', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto major = part_of(text.substr(0, first));
  auto minor = part_of(text.substr(first + 1, second - first - 1));
  auto patch = part_of(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  return Version{*major, *minor, *patch};
}

}  // namespace common::version
