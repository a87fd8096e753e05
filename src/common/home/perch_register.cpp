/*
 * Puts a perch on disk in three steps: the folder with its inbox, then the record, then the
 * `ready` marker. A failed step returns an error text at once and leaves in place what the earlier
 * steps made. The session id is the caller's, possibly read from the environment, or a new one
 * built here from random bytes.
 */
#include "common/home/perch_register.hpp"

#include <random>

#include "common/base/env.hpp"
#include "common/base/id_validate.hpp"
#include "common/home/kezery.hpp"
#include "common/home/perches.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"

namespace common::perch_register {

namespace fs = std::filesystem;

std::string new_session_id() {
  std::random_device random;
  unsigned char bytes[16];
  for (auto& b : bytes) b = static_cast<unsigned char>(random());
  // These two lines set the version and variant bits and leave the rest random: 0xAB in byte 6
  // becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  return text;
}

std::optional<std::string> calling_session_id() {
  auto session = common::env::non_empty("KEZ_SESSION_ID");
  // A malformed value counts as absent, not as an error.
  if (session && !common::id_validate::is_uuid_shape(*session)) return std::nullopt;
  return session;
}

std::optional<std::string> register_perch(std::string_view id, std::string_view mode,
                                          common::types::PidValue pid,
                                          const std::optional<std::string>& session_id,
                                          common::types::PerchState state,
                                          const std::optional<std::string>& cwd) {
  const fs::path perch = common::kezery::perch_dir(id);
  if (auto e = platform::fs::make_private_dirs(common::kezery::inbox_dir_at(perch))) {
    return "cannot make the perch folder " + platform::path_utf8(perch) + ": " + e.message();
  }
  auto info = common::types::InfoJson::create(std::string(id), std::string(mode), 0,
                                              session_id.value_or(new_session_id()), state,
                                              platform::get_parent_pid(), cwd);
  // The pid may be a text, so it replaces the number 0 passed to `create`.
  info.pid = std::move(pid);
  // The record is written last, whole: until it is there the perch is
  // neither listed nor swept.
  if (auto w =
          common::perches::write_perch_record(common::kezery::info_file_at(perch), info.to_json());
      !w) {
    return "cannot write the perch record: " + w.error().message();
  }
  // The online test needs both marker and record, so a new perch turns online only here.
  if (!common::perches::mark_perch_ready(perch)) {
    return "cannot mark the perch ready";
  }
  return std::nullopt;
}

}  // namespace common::perch_register
