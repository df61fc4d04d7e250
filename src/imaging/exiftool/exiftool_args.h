// How ExifTool's arguments travel: which of them go on its command line
// and which as UTF-8 lines of the argument file it reads on its standard
// input ("-@ -"), and how each line is written so that ExifTool reads the
// argument back unchanged. Pure: no file, no folder, no process.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quenwick::imaging {

// Whether `args` (the program first) begin with a "-config FILE" pair,
// which ExifTool honours only as its first two command-line arguments.
bool has_config_pair(const std::vector<std::string>& args);

// The options that follow the program (and any "-config" pair) on the
// command line: ASCII only, ending in "-@ -" so that the rest comes from
// standard input as UTF-8. On Windows they ask for paths past 260
// characters too.
std::vector<std::string> command_line_options();

// Which arguments ExifTool takes as paths: files to process, the value of
// -@, and the sources it reads from (-tagsFromFile SRC, -TAG<=FILE), whose
// path begins `at` characters into the argument.
enum class PathRole { none, file, source };
struct ArgumentPath {
    PathRole role = PathRole::none;
    std::size_t at = 0;
};
// One entry for each of `args`; those before `first` (the program and a
// "-config" pair) are left as none.
std::vector<ArgumentPath> argument_paths(const std::vector<std::string>& args, std::size_t first);

// Whether ExifTool reads a file-name format code ("%d", "%-2f", ...) in
// `text`, as it does in the name of a source, with no way to escape it.
bool has_format_code(std::string_view text);

// Given a path a caller places (made whole, or given a second name) where
// ExifTool runs in another folder than ours; empty: it runs in ours.
using PathPlacer = std::function<std::string(const std::string& path, PathRole role)>;

// The argument file for `args` from `first` on, one line per argument.
// Each path goes through `place`; without it, a relative path whose start a
// line would change (a blank, "#", a byte-order mark) gets "./" in front.
// "-" (standard input) and "@" are ExifTool's own words, not paths.
// Raises an Error of kind "ExifToolArgumentError" for an argument that no
// line can carry: one with a line break together with "$" or "@".
std::string argument_file(const std::vector<std::string>& args, std::size_t first, const PathPlacer& place = {});

// One argument as a line of the argument file: a plain line when ExifTool
// reads it back unchanged, else a "#[CSTR]" line with C escapes. Raises as
// argument_file(); `args`, the whole list, is named in the error's text.
std::string argument_line(const std::string& arg, const std::vector<std::string>& args);

// A path as an ExifTool argument: one that begins with "-" would be read as
// an option, so it gets "./" (or ".\" on Windows) in front.
std::string path_argument(const std::string& path);

}  // namespace quenwick::imaging
