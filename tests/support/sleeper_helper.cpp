// A process that waits until a signal ends it, whatever its arguments: the
// tests copy it under another program's name and start it with that
// program's command line, to stand for a long-running process of it.

#include <unistd.h>

int main() {
  for (;;) pause();
}
