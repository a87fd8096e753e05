#pragma once
// Reading the process environment.

#include <optional>
#include <string>
#include <string_view>

namespace common::env {

// The variable's value when it is set and valid UTF-8; a value that is not
// valid UTF-8 counts as unset.
std::optional<std::string> text(const char* name);

// As `text`, and an empty value counts as unset too.
std::optional<std::string> non_empty(const char* name);

}  // namespace common::env
