#include "kez/setup.hpp"

#include <cstdio>
#include <random>

#include "common/base/id_validate.hpp"
#include "common/base/output.hpp"
#include "common/home/kezery.hpp"
#include "common/home/perch_pid.hpp"
#include "common/home/perches.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace kez::setup {

namespace fs = std::filesystem;

std::string new_session_id() {
  std::random_device random;
  unsigned char bytes[16];
  for (auto& b : bytes) b = static_cast<unsigned char>(random());
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  return text;
}

std::optional<std::string> register_perch(std::string_view id, std::string_view mode,
                                          common::types::PidValue pid,
                                          const std::optional<std::string>& session_id,
                                          common::types::PerchState state,
                                          const std::optional<std::string>& cwd) {
  const fs::path perch = common::kezery::perch_dir(id);
  if (auto e = platform::fs::make_private_dirs(common::kezery::inbox_dir_at(perch))) {
    return "cannot make the perch folder " + perch.string() + ": " + e.message();
  }
  auto info = common::types::InfoJson::create(std::string(id), std::string(mode), 0,
                                              session_id.value_or(new_session_id()), state,
                                              platform::get_parent_pid(), cwd);
  info.pid = std::move(pid);
  // The record is written last, whole: until it is there the perch is
  // neither listed nor swept.
  if (auto w =
          common::perches::write_perch_record(common::kezery::info_file_at(perch), info.to_json());
      !w) {
    return "cannot write the perch record: " + w.error().message();
  }
  if (!common::perches::mark_perch_ready(perch)) {
    return "cannot mark the perch ready";
  }
  return std::nullopt;
}

bool check_id_and_mode(std::string_view id, std::string_view mode) {
  if (!common::id_validate::accept_id(id)) return false;
  if (mode != kListenMode) {
    std::fprintf(stderr, "error: unsupported mode '%.*s': only \"listen\" is served\n",
                 static_cast<int>(mode.size()), mode.data());
    return false;
  }
  return true;
}

int run_setup(const cli::cmd::Setup& command) {
  if (!check_id_and_mode(command.id, command.mode)) return 1;
  // This process ends at once: the perch stays in service without a
  // listener, as between two polls, until a poll takes it over. Its own pid
  // would make the perch offline, and could later name another process.
  if (auto e =
          register_perch(command.id, command.mode,
                         common::types::PidValue::text(std::string(common::perch_pid::kBusyPid)),
                         std::nullopt, common::types::PerchState::Listener, std::nullopt)) {
    std::fprintf(stderr, "error: %s\n", e->c_str());
    return 1;
  }
  common::output::kez_status("\u2713", "REGISTERED:" + command.id);
  return 0;
}

}  // namespace kez::setup
