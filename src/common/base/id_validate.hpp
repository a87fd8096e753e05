#pragma once
// The rule for agent ids and for names used as one path component.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/result.hpp"

namespace common::id_validate {

// The longest agent id, in bytes.
inline constexpr std::size_t kMaxIdBytes = 64;

// Succeeds when the id is 1 to kMaxIdBytes bytes of ASCII letters, ASCII
// digits, "-" and "_". Otherwise the error is the id itself, unchanged, for
// the caller to build its own message around.
Status<std::string> validate_id(std::string_view id);

// One character that an agent id may hold: an ASCII letter or digit, "-" or "_".
bool is_id_char(char c);

// True for a session id of Claude Code's shape: exactly 36 bytes, hyphens at
// the 0-based positions 8, 13, 18 and 23, ASCII hexadecimal digits of either
// case elsewhere. Such a text never begins with "-", so it can stand as an
// option's value or a positional argument of a child's command line.
bool is_uuid_shape(std::string_view text);

// For ids from the command line: true when the id passes; otherwise prints
// "INVALID_ID:" and the id on standard error and gives false.
bool accept_id(std::string_view id);

// An agent id that has passed validate_id: made once where an id comes in, so
// that the functions it is handed to need not check it again.
class AgentId {
 public:
  // The id when it passes validate_id; nothing otherwise.
  static std::optional<AgentId> check(std::string_view id);
  // The same for an id from the command line, which is refused as accept_id
  // refuses it.
  static std::optional<AgentId> accept(std::string_view id);

  const std::string& str() const { return id_; }
  operator std::string_view() const { return id_; }

 private:
  explicit AgentId(std::string_view id) : id_(id) {}
  std::string id_;
};

// A session id that has the uuid shape (is_uuid_shape): made once where a
// session id comes in, so that the functions it is handed to need not check
// it again.
class SessionUuid {
 public:
  // The id when it has the uuid shape, letter case kept; nothing otherwise.
  static std::optional<SessionUuid> check(std::string_view id);

  const std::string& str() const { return id_; }
  operator std::string_view() const { return id_; }

 private:
  explicit SessionUuid(std::string_view id) : id_(id) {}
  std::string id_;
};

}  // namespace common::id_validate
