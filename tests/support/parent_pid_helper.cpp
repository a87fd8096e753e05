// Prints what get_parent_pid finds for this process, for the process tests.

#include <cstdio>

#include "platform/process.hpp"

int main() {
  auto owner = platform::get_parent_pid();
  if (owner) {
    std::printf("owner=%u\n", static_cast<unsigned>(*owner));
  } else {
    std::printf("owner=none\n");
  }
  return 0;
}
