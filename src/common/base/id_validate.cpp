/*
 * Tests ids by their bytes alone and turns a passing text into a typed value. The AgentId and
 * SessionUuid factories run the test first and only then call the private constructor, which
 * copies the text. Refusal is silent except through accept_id, which reports it on standard error.
 */
#include "common/base/id_validate.hpp"

#include <cstdio>

#include <algorithm>

namespace common::id_validate {

bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

Status<std::string> validate_id(std::string_view id) {
  // The empty test is needed because all_of is true for an empty range.
  if (id.empty() || id.size() > kMaxIdBytes || !std::all_of(id.begin(), id.end(), is_id_char)) {
    return err(std::string(id));
  }
  return Unit{};
}

bool is_uuid_shape(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

bool accept_id(std::string_view id) {
  if (validate_id(id).ok()) return true;
  // Written by length, so even a NUL inside the refused id goes out.
  std::string line = "INVALID_ID:" + std::string(id) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return false;
}

std::optional<AgentId> AgentId::check(std::string_view id) {
  if (!validate_id(id)) return std::nullopt;
  return AgentId(id);
}

std::optional<AgentId> AgentId::accept(std::string_view id) {
  if (!accept_id(id)) return std::nullopt;
  return AgentId(id);
}

std::optional<SessionUuid> SessionUuid::check(std::string_view id) {
  if (!is_uuid_shape(id)) return std::nullopt;
  return SessionUuid(id);
}

}  // namespace common::id_validate
