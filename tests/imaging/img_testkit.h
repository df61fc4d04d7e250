// What the ExifTool and Vyr-tag tests share: a private temporary folder per
// test with the data folder inside it (no test writes into the real home and
// tests run side by side), the log entries a test has produced, and the
// fixture programs built beside the test programs.
#pragma once

#include "core/log.h"
#include "core/settings.h"
#include "platform/platform.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quenwick::imaging::testkit {

using quenwick::testing::fixture_program;
using quenwick::testing::fs_path;
using quenwick::testing::kLineEnd;
using quenwick::testing::TempDir;

// One log entry without its time stamp: "INFO", "message".
struct Entry {
    std::string level;
    std::string message;
    bool operator==(const Entry&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Entry& e) {
    return out << "[" << e.level << "] " << e.message;
}

// The fixture of every test here: settings at their defaults, the data
// folder (and with it the log) in the test's own folder, the log on.
class LoggedTest : public ::testing::Test {
protected:
    void SetUp() override {
        localappdata_.emplace("LOCALAPPDATA", data_root_.path());
        core::settings() = core::Settings{};
        core::setup_logging(true);
    }
    void TearDown() override {
        core::setup_logging(false);
        core::settings() = core::Settings{};
        localappdata_.reset();
    }

    // The entries written so far, in order. A line that does not begin with
    // a time stamp continues the entry before it.
    std::vector<Entry> entries() const {
        std::vector<Entry> out;
        const std::string path = core::get_log_path();
        if (!platform::exists(path)) return out;
        const std::string text = platform::read_file(path);
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find(kLineEnd, start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            start = end + kLineEnd.size();
            // "YYYY-MM-DD HH:MM:SS,mmm [LEVEL] message"
            const std::size_t open = line.find(" [");
            const std::size_t close = line.find("] ", open == std::string::npos ? 0 : open);
            if (open == 23 && close != std::string::npos && line[4] == '-' && line[19] == ',') {
                out.push_back({line.substr(open + 2, close - open - 2), line.substr(close + 2)});
            } else if (!out.empty()) {
                out.back().message += std::string(kLineEnd) + line;
            }
        }
        return out;
    }

    TempDir data_root_;
    std::optional<quenwick::testing::EnvGuard> localappdata_;
};

}  // namespace quenwick::imaging::testkit
