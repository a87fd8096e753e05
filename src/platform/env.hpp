#pragma once
// The process environment, its names and values as UTF-8 text. On Windows
// they are read and written through the system's UTF-16 calls (the C
// runtime's narrow copy holds ANSI text).

#include <optional>
#include <string>
#include <string_view>

namespace platform::env {

// The variable's value; nothing when it is unset. An empty value is kept
// (it is not unset). On Windows a value that is not valid Unicode (an
// unpaired surrogate) counts as unset; elsewhere the value's bytes are given
// as they are, valid UTF-8 or not.
std::optional<std::string> get(std::string_view name);

// Sets or removes the variable for this process and the children it starts
// afterwards; false when the system refuses (a name with "=" in it, say).
bool set(std::string_view name, std::string_view value);
bool unset(std::string_view name);

}  // namespace platform::env
