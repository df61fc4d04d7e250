// Helpers shared by the platform tests: a scratch folder of each test's own,
// removed with everything in it afterwards, and the path of the probe_child
// fixture program built beside the tests.
#pragma once

#include "platform/platform.h"

#include <filesystem>
#include <string>
#include <system_error>

namespace quenwick::platform::testing {

// std::filesystem takes narrow strings in the system's code page on
// Windows; the program's paths are UTF-8.
inline std::filesystem::path fs_path(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

class ScratchDir {
public:
    ScratchDir() {
        const std::string marker = make_unique_temp_file(".scratch");
        path_ = marker + ".d";
        create_directories(path_);
        remove_file(marker);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(fs_path(path_), ignored);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return join(path_, name); }

private:
    std::string path_;
};

inline std::string probe_child_path() {
#ifdef _WIN32
    return join(parent_path(executable_path()), "probe_child.exe");
#else
    return join(parent_path(executable_path()), "probe_child");
#endif
}

}  // namespace quenwick::platform::testing
