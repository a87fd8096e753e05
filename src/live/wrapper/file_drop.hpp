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
// A commune is routed into the tracked store as a direct write before the
// Psyche sees it, then given to the Psyche in one ordinary turn. A signoff's
// final commune is routed the same way (as `live signoff` does it), then the
// final turn runs and the loop ends. Either file is removed only once its
// turn has run with status 0; otherwise it stays for the next announcement.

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

}  // namespace live::wrapper
