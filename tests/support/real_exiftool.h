// The real ExifTool that tests run, wherever the suite runs: the one the
// build was configured with (QUENWICK_EXIFTOOL), Debian's natively and the
// Windows exiftool.exe under Wine.
#pragma once

#include "platform/platform.h"

#include <optional>
#include <string>

namespace quenwick::test {

inline std::optional<std::string> real_exiftool() {
    if (platform::is_regular_file(QUENWICK_EXIFTOOL)) return std::string(QUENWICK_EXIFTOOL);
    return std::nullopt;
}

}  // namespace quenwick::test
