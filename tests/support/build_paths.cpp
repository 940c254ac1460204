/*
 * Each function converts a path macro given at compile time into a filesystem path.
 */
#include "tests/support/build_paths.h"

namespace fennrow::testing {

std::filesystem::path built_binary() { return FENNROW_BINARY; }
std::filesystem::path built_bundle() { return FENNROW_BUNDLE; }
std::filesystem::path tests_dir() { return FENNROW_TESTS_DIR; }

}  // namespace fennrow::testing
