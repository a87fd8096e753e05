#pragma once
// Drop files: Self hands a commune, or its signoff, to its Psyche by writing
// `.claude/<self id>-commune.md` or `.claude/<self id>-signoff.md` in its
// project; Self's listener announces the file to the Psyche's inbox with a
// `file_drop` notice, and the wrapper's file-drop arm brings it here.
//
// A notice names a path, and anyone can put a notice into the Psyche's
// inbox, so the wrapper acts only on the one file a drop of that kind can
// be: the regular file `<kind>` names in the `.claude` folder of Self's
// project (the folder Self's perch record names), links and ".." in the
// notice's path resolved. Any other path is refused without being read.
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

#include "live/context/router.hpp"
#include "live/wrapper/control.hpp"
#include "live/wrapper/state.hpp"

namespace live::wrapper {

// Routes a commune body unchanged into the tracked store with the kind
// "commune-inbound" and its first non-blank line (80 characters) as subject.
context_route::RouteOutcome route_inbound_commune_body(std::string_view self_id,
                                                       std::string_view body,
                                                       std::string_view source);

// The drop file a notice may name for Self and kind: the `.claude` folder of
// the project that Self's perch record names, links resolved, joined with
// "<self id>-<kind>.md"; nothing when the record names no folder or the
// folder cannot be resolved.
std::optional<std::filesystem::path> expected_drop_path(std::string_view self_id,
                                                        std::string_view kind);

// Whether `path` is that file: its folder, resolved, is the expected folder,
// its name the expected name, and it is not itself a link.
bool is_self_drop_path(std::string_view self_id, std::string_view kind,
                       const std::filesystem::path& path);

// Consumes one drop: Continue for a commune (and for every refused or
// retained drop), BreakLoop for a signoff whose final turn has run.
FileDropOutcome process_file_drop(WrapperState& state, const std::string& kind,
                                  const std::string& path);

}  // namespace live::wrapper
