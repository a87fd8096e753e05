#pragma once
// The error of a platform call this system's layer does not offer (yet): a
// clear failure the caller reports, never a crash or a wait.

#include <system_error>

namespace platform {

// An error whose message is "not available on this platform".
std::error_code not_available();

}  // namespace platform
