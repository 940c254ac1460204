// The reference for start-up figures: a C++ program that prints one line.
#include <cstdio>

int main() {
  std::puts("NAME   STATUS");
  return 0;
}
