#pragma once
// UTF-8 and UTF-16 converted into each other, for the system calls that take
// and give UTF-16 text.

#include <optional>
#include <string>
#include <string_view>

namespace platform::utf16 {

// UTF-16 from UTF-8; each ill-formed part of the input becomes one U+FFFD.
std::u16string from_utf8(std::string_view text);

// UTF-8 from UTF-16; each unpaired surrogate becomes U+FFFD.
std::string to_utf8(std::u16string_view text);

// UTF-8 from UTF-16 when the input holds no unpaired surrogate (it is valid
// Unicode); nothing otherwise.
std::optional<std::string> to_utf8_exact(std::u16string_view text);

}  // namespace platform::utf16
