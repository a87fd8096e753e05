#include "platform/std_streams.hpp"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace platform {

void write_streams_as_bytes() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace platform
