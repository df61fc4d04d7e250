// What the ExifTool and Vyr-tag tests share: a private temporary folder per
// test with the data folder inside it (no test writes into the real home and
// tests run side by side), the log entries a test has produced, and the
// fixture programs built beside the test programs.
#pragma once

#include "core/log.h"
#include "core/settings.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quenwick::imaging::testkit {

inline std::filesystem::path fs_path(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// A new empty folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        path_ = platform::make_unique_temp_file(".img-test");
        platform::remove_file(path_);
        platform::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(fs_path(path_), ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return platform::join(path_, name); }

private:
    std::string path_;
};

// A program built into the folder of the test program.
inline std::string fixture_program(const std::string& name) {
#ifdef _WIN32
    return platform::join(platform::parent_path(platform::executable_path()), name + ".exe");
#else
    return platform::join(platform::parent_path(platform::executable_path()), name);
#endif
}

#ifdef _WIN32
inline constexpr std::string_view kLineEnd = "\r\n";
#else
inline constexpr std::string_view kLineEnd = "\n";
#endif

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
        saved_localappdata_ = platform::get_env("LOCALAPPDATA");
        platform::set_env("LOCALAPPDATA", data_root_.path());
        core::settings() = core::Settings{};
        core::setup_logging(true);
    }
    void TearDown() override {
        core::setup_logging(false);
        core::settings() = core::Settings{};
        if (saved_localappdata_) platform::set_env("LOCALAPPDATA", *saved_localappdata_);
        else platform::unset_env("LOCALAPPDATA");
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
    std::optional<std::string> saved_localappdata_;
};

}  // namespace quenwick::imaging::testkit
