// The reference for start-up figures: a trivial C++ program that prints one
// line through the C++ library. Built with -DFENNROW_LIBC_ONLY it prints
// with puts and loads libc alone: the stand-in `docker`, and the floor.
#ifdef FENNROW_LIBC_ONLY
#include <cstdio>

int main() {
  std::puts("NAME   STATUS");
  return 0;
}
#else
#include <iostream>

int main() {
  std::cout << "NAME   STATUS\n";
  return 0;
}
#endif
