/*
 * Loads libraries through SharedLibrary and checks both failure texts and one working call. The
 * helper turns a thrown Error into its text, so a test can compare the message as a plain string.
 * The second test calls a function looked up in the C library to show that the returned pointer is
 * usable.
 */
#include "platform/shared_library.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/errors.h"

namespace fennrow {
namespace {

/// The text of the Error that loading `soname` (and `function`, if given) throws.
std::string load_error(const char* soname, const char* function) {
  try {
    SharedLibrary library(soname);
    // With a null `function` the lookup is skipped, so an error text can only come from loading.
    if (function) library.function<void (*)()>(function);
  } catch (const Error& e) {
    return e.what();
  }
  return "(loaded)";
}

TEST(SharedLibrary, MissingLibraryOrFunctionIsOneErrorLineNamingIt) {
  EXPECT_EQ(
      load_error("libfennrow-missing.so.0", nullptr),
      "Cannot load libfennrow-missing.so.0: libfennrow-missing.so.0: cannot open shared object file: No "
      "such file or directory");
  std::string missing_function = load_error("libc.so.6", "fennrow_no_such_function");
  EXPECT_TRUE(missing_function.starts_with("Cannot load libc.so.6: ")) << missing_function;
  EXPECT_TRUE(missing_function.ends_with(": undefined symbol: fennrow_no_such_function")) << missing_function;
  EXPECT_EQ(missing_function.find('\n'), std::string::npos);
}

TEST(SharedLibrary, FunctionIsTheLibrarysOwn) {
  SharedLibrary libc("libc.so.6");
  auto length = libc.function<decltype(&std::strlen)>("strlen");
  EXPECT_EQ(length("four"), 4u);
}

}  // namespace
}  // namespace fennrow
