// What the core tests share: a private temporary folder per test, with the
// data folder pointed into it, so that no test writes into the real home and
// tests run side by side under ctest.
#pragma once

#include "core/log.h"
#include "platform/platform.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quenwick::core::testkit {

inline std::filesystem::path fs_path(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// A new empty folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        path_ = platform::make_unique_temp_file(".core-test");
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

// Sets (or unsets) an environment variable for the lifetime of the guard.
class EnvGuard {
public:
    EnvGuard(std::string name, std::optional<std::string> value)
        : name_(std::move(name)), saved_(platform::get_env(name_)) {
        set(value);
    }
    ~EnvGuard() { set(saved_); }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    void set(const std::optional<std::string>& value) {
        if (value) platform::set_env(name_, *value);
        else platform::unset_env(name_);
    }
    std::string name_;
    std::optional<std::string> saved_;
};

#ifdef _WIN32
inline constexpr std::string_view kLineEnd = "\r\n";
#else
inline constexpr std::string_view kLineEnd = "\n";
#endif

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
