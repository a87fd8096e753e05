#pragma once
// A drop file taken in by the wrapper. Once the file has stood still it is
// renamed aside ("<name>.taken", beside it) and only then read, so that the
// words taken are taken once: what Self appends or writes over the drop
// afterwards lands in a new drop file of its own, which its listener
// announces, instead of in the file being read. The taken file is removed
// once its turn has run well; until then it stays where it is, and a turn
// that failed or a wrapper that died leaves it to be taken up again.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "common/msg/drop_files.hpp"
#include "live/wrapper/state.hpp"

namespace live::wrapper {

using DropStamp = common::drop_files::DropVersion;

// A drop as it was read: its words, the taken file they were read from and
// the state that file was in.
struct TakenDrop {
  std::string body;
  std::filesystem::path file;
  DropStamp stamp;
};

// What a take came to: the drop, or none, and then whether what was not
// taken should be tried again at the next pass (still being written, could
// not be moved aside or read) rather than wait for Self to change it (too
// long, not text).
struct Take {
  std::optional<TakenDrop> drop;
  bool try_again = false;
};

// A drop that changed this recently may still be being written: it is
// taken once it has stood still this long.
inline constexpr std::chrono::milliseconds kDropSettle{1000};
// How long the wrapper waits for a drop that goes on changing before it
// leaves it for the next pass.
inline constexpr std::chrono::milliseconds kDropSettleLimit{10000};

// Takes the drop at `drop` (`what` names it in the log): once it has stood
// still for kDropSettle it is renamed to its taken file and read from
// there. Refused with a log line when its taken file still stands (older
// words come first), or when it is too long or cannot be read.
Take take_drop(const WrapperState& state, const std::string& what,
               const std::filesystem::path& drop);

// Reads a taken file that was left from before (a failed turn, a wrapper
// that died), once it stands still.
Take take_up_taken(const WrapperState& state, const std::string& what,
                   const std::filesystem::path& taken);

// Removes a taken file whose turn ran well, and logs it; one that changed
// since it was read (a writer that still held it open) keeps only what was
// written after the words taken, for the next take. True when something of
// it stays aside for a later pass to take up.
bool remove_consumed_drop(const WrapperState& state, const std::string& what,
                          const TakenDrop& taken);

}  // namespace live::wrapper
