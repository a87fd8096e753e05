#include "live/wrapper/drop_consume.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "common/msg/drop_files.hpp"
#include "live/wrapper/control.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"

namespace live::wrapper {

namespace fs = std::filesystem;

namespace {

// The stamp of the regular file at `path` itself; nothing for a link, for
// anything else, or when it cannot be read.
std::optional<DropStamp> drop_stamp(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
  const auto origin = platform::fs::file_origin(path);
  if (!origin) return std::nullopt;
  DropStamp stamp;
  stamp.device = origin->device;
  stamp.file_id = origin->file_id;
  stamp.size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  stamp.written = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return stamp;
}

// Waits until the drop has not changed for kDropSettle: by its own time of
// change, or (a clock that disagrees with the file's) by watching it that
// long. Its stamp then; nothing when it went on changing past
// kDropSettleLimit or could no longer be read.
std::optional<DropStamp> settled_stamp(const fs::path& path) {
  using Clock = std::chrono::steady_clock;
  auto stamp = drop_stamp(path);
  const auto give_up = Clock::now() + kDropSettleLimit;
  auto still_since = Clock::now();
  while (stamp) {
    const auto age = fs::file_time_type::clock::now() - stamp->written;
    if (age >= kDropSettle || Clock::now() - still_since >= kDropSettle) return stamp;
    if (Clock::now() >= give_up) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto now = drop_stamp(path);
    if (now != stamp) still_since = Clock::now();
    stamp = std::move(now);
  }
  return std::nullopt;
}

}  // namespace

std::optional<TakenDrop> take_drop_body(const WrapperState& state, const std::string& what,
                                        const std::string& path) {
  const fs::path file = platform::path_from_utf8(path);
  const auto before = settled_stamp(file);
  if (!before) {
    state.log(std::string(kFileDropTag) + "retained " + what +
              ": still being written (or no longer a plain file); the next notice takes it up");
    return std::nullopt;
  }
  auto body = common::drop_files::read_drop_body(file);
  if (!body) {
    if (body.error() == std::errc::file_too_large) {
      state.log(std::string(kFileDropTag) + "refused " + what + ": longer than " +
                std::to_string(common::drop_files::max_drop_bytes()) +
                " bytes, the longest message; retaining");
    } else {
      state.log(std::string(kFileDropTag) + "read failed " + what +
                " err=" + body.error().message() + "; retaining");
    }
    return std::nullopt;
  }
  if (drop_stamp(file) != before || body->size() != before->size) {
    state.log(std::string(kFileDropTag) + "retained " + what +
              ": it changed while it was read; the next notice takes it up");
    return std::nullopt;
  }
  return TakenDrop{std::move(body).value(), *before};
}

void remove_consumed_drop(const WrapperState& state, const std::string& kind,
                          const std::string& path, const DropStamp& taken) {
  const std::string what = "kind=" + kind + " path=" + path;
  const fs::path file = platform::path_from_utf8(path);
  if (drop_stamp(file) != taken) {
    state.log(std::string(kFileDropTag) + "consumed " + what +
              " retained: it changed since it was read; the next notice takes it up");
    return;
  }
  std::error_code ec;
  fs::remove(file, ec);
  if (ec) {
    state.log(std::string(kFileDropTag) + "consumed " + what +
              " delete-failed err=" + ec.message());
  } else {
    state.log(std::string(kFileDropTag) + "consumed " + what + " (deleted)");
  }
}

}  // namespace live::wrapper
