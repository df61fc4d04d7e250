// The real ExifTool that tests run, wherever the suite runs: the program
// named by QUENWICK_TEST_EXIFTOOL when it is set (under Wine, the Windows
// exiftool.exe), else Debian's /usr/bin/exiftool, else an exiftool.exe
// beside the test program.
#pragma once

#include "platform/platform.h"

#include <optional>
#include <string>

namespace quenwick::test {

inline std::optional<std::string> real_exiftool() {
    if (auto named = platform::get_env("QUENWICK_TEST_EXIFTOOL"); named && !named->empty()) return named;
#ifndef _WIN32
    if (platform::is_regular_file("/usr/bin/exiftool")) return std::string("/usr/bin/exiftool");
#endif
    const std::string beside = platform::join(platform::parent_path(platform::executable_path()), "exiftool.exe");
    if (platform::is_regular_file(beside)) return beside;
    return std::nullopt;
}

}  // namespace quenwick::test
