#include <cstdio>
int main() {
  std::puts("kez 1.11.6");
  return 0;
}
