// The command line that the Microsoft C runtime splits back into the same
// argument list. Windows hands a child one string; every program built with
// that runtime (ExifTool's launcher and the plug-ins among them) splits it
// by these rules, so an argument with blanks, quotes or backslashes must be
// written so that it arrives whole and unchanged.
#include "platform/platform.h"

#include <cerrno>

namespace quenwick::platform {

namespace {

bool needs_quotes(const std::string& arg) {
    return arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string::npos;
}

// The program name is split by simpler rules: it runs to the first blank, or
// between two quotes, and backslashes are never special in it.
void append_program(std::string& out, const std::string& program) {
    if (program.find('"') != std::string::npos)
        throw FileSystemError(EINVAL, std::nullopt, "A program name cannot contain a double quote", program);
    if (needs_quotes(program)) {
        out += '"';
        out += program;
        out += '"';
    } else {
        out += program;
    }
}

void append_argument(std::string& out, const std::string& arg) {
    if (!needs_quotes(arg)) {
        out += arg;
        return;
    }
    out += '"';
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // n backslashes before a quote: 2n + 1, so that they stay n and
            // the quote stays a character of the argument.
            out.append(2 * backslashes + 1, '\\');
        } else {
            // Backslashes not followed by a quote are literal.
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    // Backslashes before the closing quote are doubled so that it closes.
    out.append(2 * backslashes, '\\');
    out += '"';
}

}  // namespace

std::string windows_command_line(const std::vector<std::string>& argv) {
    std::string out;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i == 0) {
            append_program(out, argv[0]);
        } else {
            out += ' ';
            append_argument(out, argv[i]);
        }
    }
    return out;
}

}  // namespace quenwick::platform
