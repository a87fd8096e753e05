#include "live/wrapper/drop_consume.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "common/home/atomic_write.hpp"
#include "live/wrapper/control.hpp"
#include "platform/path_text.hpp"

namespace live::wrapper {

namespace fs = std::filesystem;

namespace {

using common::drop_files::drop_version;

// Waits until the file has not changed for kDropSettle: by its own time of
// change, or (a clock that disagrees with the file's) by watching it that
// long. Its stamp then; nothing when it went on changing past
// kDropSettleLimit or could no longer be read.
std::optional<DropStamp> settled_stamp(const fs::path& path) {
  using Clock = std::chrono::steady_clock;
  auto stamp = drop_version(path);
  const auto give_up = Clock::now() + kDropSettleLimit;
  auto still_since = Clock::now();
  while (stamp) {
    const auto age = fs::file_time_type::clock::now() - stamp->written;
    if (age >= kDropSettle || Clock::now() - still_since >= kDropSettle) return stamp;
    if (Clock::now() >= give_up) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto now = drop_version(path);
    if (now != stamp) still_since = Clock::now();
    stamp = std::move(now);
  }
  return std::nullopt;
}

// The drop's words, or nothing after a log line saying why it is kept.
std::optional<std::string> read_body(const WrapperState& state, const std::string& what,
                                     const fs::path& file) {
  auto body = common::drop_files::read_drop_body(file);
  if (body) return std::move(body).value();
  if (body.error() == std::errc::file_too_large) {
    state.log(std::string(kFileDropTag) + "refused " + what + ": longer than " +
              std::to_string(common::drop_files::max_drop_bytes()) +
              " bytes, the longest message; retaining");
  } else {
    state.log(std::string(kFileDropTag) + "read failed " + what + " err=" + body.error().message() +
              "; retaining");
  }
  return std::nullopt;
}

// Reads the taken file whole once it stands still: read again while it
// changes under the read (a writer that held the drop open when it was
// moved aside).
Take read_taken(const WrapperState& state, const std::string& what, const fs::path& taken) {
  const auto give_up = std::chrono::steady_clock::now() + kDropSettleLimit;
  for (;;) {
    const auto before = settled_stamp(taken);
    if (!before) {
      state.log(std::string(kFileDropTag) + "retained " + what +
                ": still being written (or no longer a plain file); the next pass takes it up");
      return {std::nullopt, true};
    }
    auto body = read_body(state, what, taken);
    if (!body) return {};
    if (drop_version(taken) == before && body->size() == before->size) {
      return {TakenDrop{std::move(*body), taken, *before}, false};
    }
    if (std::chrono::steady_clock::now() >= give_up) {
      state.log(std::string(kFileDropTag) + "retained " + what +
                ": it changed while it was read; the next pass takes it up");
      return {std::nullopt, true};
    }
  }
}

}  // namespace

Take take_drop(const WrapperState& state, const std::string& what, const fs::path& drop) {
  const fs::path taken = common::drop_files::taken_drop_file(drop);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(taken, ec))) {
    state.log(std::string(kFileDropTag) + "retained " + what + ": " +
              platform::path_utf8(taken.filename()) +
              " still holds words taken before, which go first");
    return {std::nullopt, true};
  }
  const auto before = settled_stamp(drop);
  if (!before) {
    state.log(std::string(kFileDropTag) + "retained " + what +
              ": still being written (or no longer a plain file); the next pass takes it up");
    return {std::nullopt, true};
  }
  // Read where it lies, so that a drop that cannot be taken (too long, not
  // text) stays for Self to mend instead of standing in the way aside.
  auto body = read_body(state, what, drop);
  if (!body) return {};
  // From here on the words are the taken file's: whatever Self writes to
  // the drop's name makes a new drop.
  fs::rename(drop, taken, ec);
  if (ec) {
    state.log(std::string(kFileDropTag) + "retained " + what + ": could not be moved aside (" +
              ec.message() + "); the next pass takes it up");
    return {std::nullopt, true};
  }
  // Unchanged since before the read, the file moved aside holds exactly
  // what was read; otherwise it is read again there.
  if (drop_version(taken) == before && body->size() == before->size) {
    return {TakenDrop{std::move(*body), taken, *before}, false};
  }
  return read_taken(state, what, taken);
}

Take take_up_taken(const WrapperState& state, const std::string& what, const fs::path& taken) {
  state.log(std::string(kFileDropTag) + "taking up " + what +
            ": taken before and not yet through its turn");
  return read_taken(state, what, taken);
}

bool remove_consumed_drop(const WrapperState& state, const std::string& what,
                          const TakenDrop& taken) {
  std::error_code ec;
  if (drop_version(taken.file) != taken.stamp) {
    // Written to after it was read, through a handle opened before it was
    // moved aside: what came after the words taken is kept for the next
    // take; anything else (rewritten in place) is kept whole.
    auto now = common::drop_files::read_drop_body(taken.file);
    if (now && now->starts_with(taken.body) && now->size() > taken.body.size()) {
      const bool kept =
          common::atomic_write::atomic_write_string(taken.file, now->substr(taken.body.size()))
              .ok();
      state.log(std::string(kFileDropTag) + "consumed " + what +
                (kept ? ": what was written to it since it was read stays for the next pass"
                      : ": written to since it was read, and could not be cut; retained"));
      return true;
    }
    if (!now || *now != taken.body) {
      state.log(std::string(kFileDropTag) + "consumed " + what +
                " retained: it changed since it was read; the next pass takes it up");
      return true;
    }
  }
  fs::remove(taken.file, ec);
  if (ec) {
    state.log(std::string(kFileDropTag) + "consumed " + what +
              " delete-failed err=" + ec.message());
  } else {
    state.log(std::string(kFileDropTag) + "consumed " + what + " (deleted)");
  }
  return false;
}

}  // namespace live::wrapper
