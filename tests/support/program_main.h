// The entry point of a test fixture program, handing it its arguments
// (argv[0] included) as UTF-8 on every system. Windows programs are linked
// with -municode and start in wmain; their narrow argv would be in the ANSI
// code page and lose every other character of a path.
#pragma once

#include <string>
#include <vector>

#ifdef _WIN32
#include "platform/wide_text.h"

#define QUENWICK_PROGRAM_MAIN(run)                                                  \
    int wmain(int argc, wchar_t** argv) {                                           \
        std::vector<std::string> args;                                              \
        for (int i = 0; i < argc; ++i) args.push_back(::quenwick::platform::utf8(argv[i])); \
        return run(args);                                                           \
    }
#else
#define QUENWICK_PROGRAM_MAIN(run) \
    int main(int argc, char** argv) { return run(std::vector<std::string>(argv, argv + argc)); }
#endif
