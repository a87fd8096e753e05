#pragma once
// Drop files: Self hands a commune, or its signoff, to its Psyche by writing
// `.claude/<self id>-commune.md` or `.claude/<self id>-signoff.md` in its
// project; Self's listener announces the file to the Psyche's inbox with a
// `file_drop` notice, and the wrapper's file-drop arm brings it here.
//
// A notice names a path, and anyone can put a notice into the Psyche's
// inbox, so the wrapper acts only on Self's own drop file (drop_path.hpp);
// any other path is refused without being read.
//
// A drop is taken by moving it aside ("<name>.taken") before it is read, so
// that its words are taken once: what Self writes during the turn makes a
// new drop, which its listener announces. A commune is routed into the
// tracked store as a direct write before the Psyche sees it, then given to
// the Psyche in one ordinary turn. A signoff's final commune is routed the
// same way (as `live signoff` does it), then the final turn runs and the
// loop ends. The taken file is removed only once its turn has run with
// status 0; otherwise it stays, and its words go before any drop after it.
// A commune kept so (or one that could not be taken yet, or one a wrapper
// before this one left) is taken up again at a later pass of the loop,
// without waiting for a notice that its listener may never send again.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "live/wrapper/control.hpp"
#include "live/wrapper/state.hpp"

namespace live::wrapper {

// Consumes one drop: Continue for a commune (and for every refused or
// retained drop), BreakLoop for a signoff whose final turn has run.
FileDropOutcome process_file_drop(WrapperState& state, const std::string& kind,
                                  const std::string& path);

// Passes in a row that take a kept commune up again before it waits for
// the next notice or wrapper: a Psyche whose every turn fails does not run
// turns for it without end.
inline constexpr std::uint32_t kMaxDropRetakes = 3;

// At a pass of the loop: takes up Self's commune drop when one may wait
// (at the first pass, and after a poll since a take that kept one), as its
// notice would.
void take_up_waiting_drop(WrapperState& state);

}  // namespace live::wrapper
