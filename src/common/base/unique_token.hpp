#pragma once
// A text that no other moment or process produces, for ids that must match
// nothing that exists.

#include <string>

namespace common::unique_token {

// "<nanoseconds since 1970-01-01T00:00:00Z>-<process id>", both decimal. A
// clock before 1970 stops the process with "System clock before UNIX epoch".
std::string unique_token();

}  // namespace common::unique_token
