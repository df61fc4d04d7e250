// The program's entry point. On Windows the arguments are taken in UTF-16
// and turned into UTF-8: the narrow argv of a windowed program is in the ANSI
// code page and would lose every character outside it from a TIFF's path.
#include "app/desktop_shell.h"
#include "app/entry.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#ifdef _WIN32
#include "platform/wide_text.h"
#endif

namespace {

int run_program(std::vector<std::string> args) {
    // run() reports everything itself; this is the last guard, for a failure
    // in making or tearing down the windows' shell.
    try {
        quenwick::app::DesktopShell shell;
        return quenwick::app::run(args, shell);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Quenwick: %s\n", e.what());
    } catch (...) {
        std::fputs("Quenwick: stopped by an error of unknown type\n", stderr);
    }
    return quenwick::app::EXIT_RUN_FAILED;
}

}  // namespace

#ifdef _WIN32
// The build links with -municode, so the C runtime calls wmain, for a
// windowed program too, with the command line split the usual way.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    try {
        for (int i = 1; i < argc; ++i) args.push_back(quenwick::platform::utf8(argv[i]));
    } catch (...) {
        return quenwick::app::EXIT_RUN_FAILED;
    }
    return run_program(std::move(args));
}
#else
int main(int argc, char** argv) {
    std::vector<std::string> args;
    try {
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    } catch (...) {
        return quenwick::app::EXIT_RUN_FAILED;
    }
    return run_program(std::move(args));
}
#endif
