#pragma once
// The name of this machine as the system itself knows it.

#include <optional>
#include <string>

namespace platform {

// The machine's host name from the system, without a name-service lookup;
// nothing when the system gives none.
std::optional<std::string> system_host_name();

}  // namespace platform
