/*
 * Asks isatty about standard error; a closed descriptor gives 0, hence false.
 */
#include <unistd.h>

#include "platform/terminal.hpp"

namespace platform {

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace platform
