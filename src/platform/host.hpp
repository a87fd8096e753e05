#pragma once
// The name of this machine as the system itself knows it.

#include <optional>
#include <string>

namespace platform {

// The machine's name as this system gives it, without a name-service lookup:
// its host name (on Windows its computer name); nothing when the system gives
// none.
std::optional<std::string> system_host_name();

}  // namespace platform
