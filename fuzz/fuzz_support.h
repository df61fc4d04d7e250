// What the fuzz targets share: a scratch folder of their own for the readers
// that take a path (put TMPDIR on a memory file system, as scripts/fuzz
// does, and the files never reach a disk), and the rule for what counts as a
// finding. A reader of outside input may refuse it only with the program's
// own error (platform::Error and its kinds); anything else that escapes, a
// sanitizer report, a leak or a broken promise checked by the target is a
// fault, and libFuzzer keeps the input that shows it.
#pragma once

#include "platform/error.h"
#include "platform/platform.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace quenwick::fuzz {

// Created on first use; removed with what is left in it when the process
// ends normally (a crash leaves it for the post-mortem).
inline const std::string& scratch_dir() {
    static const std::string dir = [] {
        std::string path = platform::make_unique_temp_file(".fuzz");
        platform::remove_file(path);
        platform::create_directories(path);
        return path;
    }();
    static const int registered = std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    });
    (void)registered;
    return dir;
}

inline std::string scratch_path(std::string_view name) { return platform::join(scratch_dir(), name); }

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Writes the input to `name` in the scratch folder and gives its path.
inline std::string input_file(std::string_view name, const std::uint8_t* data, std::size_t size) {
    std::string path = scratch_path(name);
    platform::write_file(path, as_text(data, size));
    return path;
}

// A promise of the code under test that the input broke.
[[noreturn]] inline void broken(const char* what) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

}  // namespace quenwick::fuzz
