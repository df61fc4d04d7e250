// Helpers shared by the platform tests: the common test helpers under the
// platform tests' names, and the path of the probe_child fixture program
// built beside the tests.
#pragma once

#include "support/test_support.h"

#include <string>

namespace quenwick::platform::testing {

using quenwick::testing::fs_path;
using quenwick::testing::TempDir;

inline std::string probe_child_path() { return quenwick::testing::fixture_program("probe_child"); }

}  // namespace quenwick::platform::testing
