/*
 * Standard error counts as a console exactly when its console mode can be read.
 */
#include <windows.h>

#include "platform/terminal.hpp"

namespace platform {

bool stderr_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace platform
