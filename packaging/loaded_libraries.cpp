// Not shipped. The tool loads libcurl and libarchive on first use, so its
// executable names neither of them and dpkg-shlibdeps, which reads
// those names, would leave them out of the package's Depends. This program
// names the very libraries the build found and calls the same functions
// (platform/loaded_libraries.h), so that dpkg-shlibdeps run over it and the
// executable together computes the dependencies, versions included.

#include "platform/loaded_libraries.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>

#include <cstdio>

#define FENNROW_ADDRESS(name) reinterpret_cast<void (*)()>(&::name),

// External, so that neither compiler nor linker drops a reference.
extern void (*const fennrow_loaded_functions[])();
void (*const fennrow_loaded_functions[])() = {FENNROW_CURL_FUNCTIONS(FENNROW_ADDRESS)
                                                  FENNROW_ARCHIVE_FUNCTIONS(FENNROW_ADDRESS)};

int main() {
  std::printf("%zu functions\n", sizeof fennrow_loaded_functions / sizeof fennrow_loaded_functions[0]);
  return 0;
}
