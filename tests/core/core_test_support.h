// What the core tests share: the common test helpers under the names the
// core and app tests use, and the log file's lines as a test reads them.
#pragma once

#include "platform/platform.h"
#include "support/test_support.h"

#include <string>
#include <vector>

namespace quenwick::core::testkit {

using quenwick::testing::EnvGuard;
using quenwick::testing::fs_path;
using quenwick::testing::kLineEnd;
using quenwick::testing::TempDir;

// Splits a file's text at the platform's line ends; a last line without one
// is kept as it stands.
inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(kLineEnd, start);
        if (end == std::string::npos) break;
        lines.push_back(text.substr(start, end - start));
        start = end + kLineEnd.size();
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// The log lines of the data folder's log file with the time stamp cut off
// ("[INFO] message"); lines that carry no time stamp stay whole.
inline std::vector<std::string> log_lines_without_time(const std::string& log_path) {
    std::vector<std::string> out;
    if (!platform::exists(log_path)) return out;
    for (const std::string& line : split_lines(platform::read_file(log_path))) {
        constexpr std::size_t kStampLength = 24;  // "YYYY-MM-DD HH:MM:SS,mmm "
        const bool stamped = line.size() > kStampLength && line[4] == '-' && line[19] == ',';
        out.push_back(stamped ? line.substr(kStampLength) : line);
    }
    return out;
}

}  // namespace quenwick::core::testkit
