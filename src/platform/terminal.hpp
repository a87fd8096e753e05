#pragma once
// Whether a person watches the tool's standard error, which decides whether
// its status lines carry colour.

namespace platform {

// True when standard error is a terminal (a Windows layer asks whether it is
// a console); false for a file, a pipe, the null device or a closed stream.
bool stderr_is_terminal();

}  // namespace platform
