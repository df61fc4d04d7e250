// Helpers shared by the platform tests: the common test helpers, and the
// path of the probe_child fixture program built beside the tests.
#pragma once

#include "support/test_support.h"

#include <string>

namespace quenwick::test {

inline std::string probe_child_path() { return fixture_program("probe_child"); }

}  // namespace quenwick::test
