#pragma once

// Where the build put what the tests use. Only build_paths.cpp sees the
// build's absolute paths, so every other test file compiles the same in any
// checkout (and ccache can share its objects between checkouts).

#include <filesystem>

namespace fennrow::testing {

/// The built fennrow_cli.
std::filesystem::path built_binary();
/// The built bundle: the executable beside its resource tree.
std::filesystem::path built_bundle();
/// The tests/ folder of the source tree (fixtures, stand-ins, support scripts).
std::filesystem::path tests_dir();

}  // namespace fennrow::testing
