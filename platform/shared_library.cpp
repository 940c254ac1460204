/*
 * Loads a library with dlopen and finds its functions with dlsym, turning the loader's reason into
 * an Error.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

#include "platform/errors.h"

namespace fennrow {

namespace {
[[noreturn]] void fail(const std::string& soname) {
  const char* reason = dlerror();
  throw Error("Cannot load " + soname + ": " + (reason ? reason : "unknown error"));
}
}  // namespace

SharedLibrary::SharedLibrary(const char* soname) : soname_(soname) {
  handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle_) fail(soname_);
}

void* SharedLibrary::address(const char* name) const {
  // Clears an older loader error, so that fail() reports this lookup's own.
  dlerror();
  void* p = dlsym(handle_, name);
  if (!p) fail(soname_);
  return p;
}

}  // namespace fennrow
