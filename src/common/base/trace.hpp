#pragma once
// The ZUT_TRACE switch for optional trace lines.

namespace common::trace {

// True when ZUT_TRACE is set to valid UTF-8 text that is neither empty nor
// exactly "0". The variable is read on every call, so a change takes effect
// at once.
bool enabled();

}  // namespace common::trace
