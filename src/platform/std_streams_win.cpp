#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>

#include "platform/std_streams.hpp"

namespace platform {

namespace {

UINT g_code_page_before = 0;

// At exit, after what is still buffered has gone out under UTF-8 (the C
// library would flush it only after this).
void put_code_page_back() {
  std::fflush(stdout);
  std::fflush(stderr);
  SetConsoleOutputCP(g_code_page_before);
}

// A console, as opposed to a pipe, a file or the null device (which is a
// character device too, but has no console mode).
bool is_console(DWORD which) {
  const HANDLE h = GetStdHandle(which);
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_CHAR &&
         GetConsoleMode(h, &mode) != 0;
}

}  // namespace

void write_streams_as_bytes() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // The program's text is UTF-8, and a console shows the bytes written to it
  // through its output code page (by default the system's OEM page, which
  // turns every non-ASCII character into others). While this process writes
  // to a console, that page is UTF-8; the one before comes back at the end.
  // Pipes and files (where hooks write) are left alone: they take the bytes
  // as they are.
  if (!is_console(STD_OUTPUT_HANDLE) && !is_console(STD_ERROR_HANDLE)) return;
  const UINT before = GetConsoleOutputCP();
  if (before == 0 || before == CP_UTF8 || SetConsoleOutputCP(CP_UTF8) == 0) return;
  g_code_page_before = before;
  std::atexit(put_code_page_back);
}

}  // namespace platform
