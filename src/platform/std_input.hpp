#pragma once
// Standard input that another program may or may not hand over: read only
// when it is no terminal, and never waited on for long.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace platform {

// Standard input to its end, read for at most `wait`: nothing when it is a
// terminal (a person may be at it) or not open, when its end has not come
// within `wait` (a pipe held open and silent), when a read fails, or when it
// holds more than `limit` bytes. The stream is never put into another mode,
// as other processes may share it. (A Windows layer asks whether the handle
// is a console, then peeks a pipe until the same deadline.)
std::optional<std::string> read_stdin_within(std::size_t limit, std::chrono::milliseconds wait);

}  // namespace platform
