/*
 * Does nothing, since POSIX streams have no text mode that alters bytes.
 */
#include "platform/std_streams.hpp"

namespace platform {

void write_streams_as_bytes() {}

}  // namespace platform
