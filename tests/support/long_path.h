// Folders deep enough to go past Windows' classic limit of 260 characters.
#pragma once

#include "platform/platform.h"

#include <string>

namespace quenwick::test {

// A folder below `base` whose path is exactly `length` characters long (at
// least two more than `base`), made of names of up to 60 characters.
inline std::string folder_of_length(const std::string& base, std::size_t length) {
    auto name_of = [](std::string name, std::size_t size) {
        name.resize(size, 'x');
        if (name.back() == ' ') name.back() = 'y';  // Windows drops a trailing blank
        return name;
    };
    std::string folder = base;
    for (int n = 1; length - folder.size() > 62; ++n)
        folder = platform::join(folder, name_of("deeper folder " + std::to_string(n) + " ", 60));
    return platform::join(folder, name_of("last folder ", length - folder.size() - 1));
}

}  // namespace quenwick::test
