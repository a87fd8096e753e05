#pragma once
// A drop file taken in by the wrapper: its body read once the file is whole
// (or the reason it is left where it is), and the file removed once its turn
// has run well, only when it is still what was read.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "live/wrapper/state.hpp"

namespace live::wrapper {

// What tells one state of a drop file from another: the file itself and
// its length and time of last change.
struct DropStamp {
  std::uint64_t device = 0;
  std::uint64_t file_id = 0;
  std::uint64_t size = 0;
  std::filesystem::file_time_type written{};
  bool operator==(const DropStamp&) const = default;
};

// A drop as it was read.
struct TakenDrop {
  std::string body;
  DropStamp stamp;
};

// A drop that changed this recently may still be being written: it is
// taken once it has stood still this long.
inline constexpr std::chrono::milliseconds kDropSettle{1000};
// How long the wrapper waits for a drop that goes on changing before it
// leaves it for the next notice.
inline constexpr std::chrono::milliseconds kDropSettleLimit{10000};

// The body of the drop at `path` (`what` names it in the log), read once the
// file has stood still for kDropSettle and unchanged while it was read;
// nothing, after a log line saying why the file is kept, when it is too
// long, cannot be read, or is still changing.
std::optional<TakenDrop> take_drop_body(const WrapperState& state, const std::string& what,
                                        const std::string& path);

// Removes a drop whose turn ran well, and logs it; a drop that changed since
// it was read stays for the next notice.
void remove_consumed_drop(const WrapperState& state, const std::string& kind,
                          const std::string& path, const DropStamp& taken);

}  // namespace live::wrapper
