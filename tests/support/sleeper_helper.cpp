// A process that waits until it is ended from outside, whatever its
// arguments: the tests copy it under another program's name and start it
// with that program's command line, to stand for a long-running process of
// it.

#ifdef _WIN32
#include <windows.h>

int main() {
  for (;;) Sleep(INFINITE);
}
#else
#include <unistd.h>

int main() {
  for (;;) pause();
}
#endif
