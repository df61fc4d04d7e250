// What every test folder needs: a private temporary folder removed at the
// end, an environment variable set for a scope and put back afterwards, a
// file's bytes, and the fixture programs built beside the test programs.
// Only platform:: services, so that the same helpers run under Windows.
#pragma once

#include "platform/platform.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace quenwick::test {

// std::filesystem takes narrow strings in the system's code page on
// Windows; the program's paths are UTF-8.
inline std::filesystem::path fs_path(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

#ifdef _WIN32
inline constexpr std::string_view kLineEnd = "\r\n";
#else
inline constexpr std::string_view kLineEnd = "\n";
#endif

// `text` with each "\n" turned into the platform's line end, as the program
// writes its files and its log.
inline std::string with_line_ends(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += kLineEnd;
        else out += c;
    }
    return out;
}

// A new empty folder, removed with everything in it at the end. The folder
// is named after a unique temporary file that stays until then, so no other
// test can be handed the same name meanwhile.
class TempDir {
public:
    TempDir() : marker_(platform::make_unique_temp_file(".test")), path_(marker_ + ".d") {
        platform::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(fs_path(path_), ignored);
        std::filesystem::remove(fs_path(marker_), ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return platform::join(path_, name); }

private:
    std::string marker_;
    std::string path_;
};

// Sets (or, given no value, unsets) an environment variable for the lifetime
// of the guard, then puts back what was there before.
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

// Writes `bytes` to `path`, creating the folders on the way.
inline void put_file(const std::string& path, std::string_view bytes = "x") {
    platform::create_directories(platform::parent_path(path));
    platform::write_file(path, bytes);
}

// The names in a folder, sorted, so that tests can compare what is there.
inline std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const platform::DirEntry& e : platform::list_directory(folder)) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
}

// All bytes of a file; empty when there is no such file.
inline std::string read_file_or_empty(const std::string& path) {
    return platform::is_regular_file(path) ? platform::read_file(path) : std::string();
}

// A program built into the folder of the test program.
// The file name of program `name` on this system.
inline std::string program_file(const std::string& name) {
#ifdef _WIN32
    return name + ".exe";
#else
    return name;
#endif
}

inline std::string fixture_program(const std::string& name) {
    return platform::join(platform::parent_path(platform::executable_path()), program_file(name));
}

}  // namespace quenwick::test
