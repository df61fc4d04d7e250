// The encoding of ExifTool's arguments. ExifTool spoils some arguments on
// the way in: on Windows it reads its command line in the ANSI code page,
// so a photo under "C:\Users\Юлия" or "D:\写真" would never be found; the
// arguments therefore go as UTF-8 lines of an argument file on its standard
// input, and only ASCII stays on the command line. A line of that file is
// not read back verbatim either (leading blanks, "#" comments, blanks around
// "="), so each argument is written in the one form that survives, and one
// that no form carries is refused rather than changed. The same road is
// taken on every system, so the native tests prove it.
#include "imaging/exiftool/exiftool_args.h"

#include "core/log.h"
#include "platform/error.h"
#include "platform/platform.h"

#include <array>

namespace quenwick::imaging {

namespace {

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool word_char(char c) {
    return ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Options of ExifTool whose next argument is their value (ExifTool's own
// list, lower case), so that a value is never taken for a file to process.
bool takes_value(std::string_view option) {
    static constexpr std::array<std::string_view, 48> kOptions = {
        "-api", "-c", "-coordformat", "-charset", "-csvdelim", "-d", "-dateformat", "-echo", "-echo1", "-echo2",
        "-echo3", "-echo4", "-efile", "-efile1", "-efile2", "-efile3", "-efile4", "-ext", "--ext", "-ext+",
        "--ext+", "-extension", "--extension", "-fileorder", "-geotag", "-globaltimeshift", "-i", "-ignore", "-if",
        "-lang", "-listitem", "-o", "-out", "-p", "-printformat", "-password", "-require", "-sep", "-separator",
        "-srcfile", "-use", "-userparam", "-w", "-textout", "-tagout", "-wext", "-wm", "-x"};
    // Upper-case -D, -P and -X are flags, unlike their lower-case fellows.
    if (option == "-D" || option == "-P" || option == "-X") return false;
    const std::string lower = ascii_lower(option);
    for (std::string_view o : kOptions)
        if (lower == o) return true;
    // Numbered and suffixed forms: -if2, -fileorder1, -w!, -tagout+ ...
    for (std::string_view base : {"-if", "-fileorder", "-w", "-textout", "-tagout", "-efile"}) {
        if (lower.size() > base.size() && lower.starts_with(base) &&
            lower.find_first_not_of("0123456789!+", base.size()) == std::string::npos)
            return true;
    }
    return false;
}

bool is_tags_from_file(std::string_view lower) {
    return lower == "-tagsfromfile" || lower == "-addtagsfromfile" || lower == "-alltagsfromfile";
}

// Whether ExifTool reads `arg` back unchanged from a plain line of an
// argument file: it drops leading blanks, the line end, comment lines
// ("#..."), empty lines, a byte-order mark on the first line, and blanks
// around the "=" of an option such as "-TAG = VALUE".
bool survives_plain_line(std::string_view arg) {
    if (arg.empty() || ascii_space(arg.front()) || arg.front() == '#') return false;
    if (arg.find_first_of("\r\n") != std::string_view::npos) return false;
    if (arg.starts_with("\xEF\xBB\xBF")) return false;
    if (arg.front() != '-') return true;
    // ^(-[-:\w]+#?)\s*([-+<]?=) ?
    std::size_t j = 1;
    while (j < arg.size() && (arg[j] == '-' || arg[j] == ':' || word_char(arg[j]))) ++j;
    if (j == 1) return true;
    if (j < arg.size() && arg[j] == '#') ++j;
    std::size_t k = j;
    while (k < arg.size() && ascii_space(arg[k])) ++k;
    if (k < arg.size() && (arg[k] == '-' || arg[k] == '+' || arg[k] == '<')) ++k;
    if (k >= arg.size() || arg[k] != '=') return true;
    const bool blanks_before = k > j && ascii_space(arg[j]);
    const bool blank_after = k + 1 < arg.size() && arg[k + 1] == ' ';
    return !blanks_before && !blank_after;
}

// A path whose start a plain line would change: ExifTool drops blanks at the
// start of a line (and one blank after the "=" of -TAG<=FILE), takes a line
// that starts with "#" for a comment, and a byte-order mark for an encoding.
// No whole path starts so; a relative one keeps its meaning with "./" in
// front, and then travels as a plain line, "$" and "@" included.
bool spoiled_at_start(std::string_view path) {
    return !path.empty() && (ascii_space(path.front()) || path.front() == '#' || path.starts_with("\xEF\xBB\xBF"));
}

// "./" in front, or ".\" on Windows.
std::string in_this_folder(const std::string& path) { return platform::join(".", path); }

// "-" (standard input) and "@" (the file itself) are ExifTool's own words.
bool is_path(std::string_view text) { return !text.empty() && text != "-" && text != "@"; }

}  // namespace

bool has_config_pair(const std::vector<std::string>& args) {
    return args.size() >= 3 && ascii_lower(args[1]) == "-config";
}

std::vector<std::string> command_line_options() {
    std::vector<std::string> options;
    // Paths past 260 characters, in ExifTool 13.01 and later (earlier ones
    // ignore an API option they do not know).
    if (platform::kLongPathsNeedOptIn) options.insert(options.end(), {"-api", "WindowsLongPath=1"});
    // The file-name character set must come before -@ to apply to it.
    options.insert(options.end(), {"-charset", "filename=utf8", "-@", "-"});
    return options;
}

std::vector<ArgumentPath> argument_paths(const std::vector<std::string>& args, std::size_t first) {
    std::vector<ArgumentPath> parts(args.size());
    enum class Next { option, value, source, file } next = Next::option;
    for (std::size_t i = first; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (next != Next::option) {
            if (next == Next::source) parts[i].role = PathRole::source;
            if (next == Next::file) parts[i].role = PathRole::file;
            next = Next::option;
            continue;
        }
        if (arg.size() < 2 || arg.front() != '-') {
            parts[i].role = PathRole::file;
            continue;
        }
        const std::string lower = ascii_lower(arg);
        const std::size_t equals = arg.find('=');
        if (is_tags_from_file(lower)) {
            next = Next::source;
        } else if (equals != std::string::npos && is_tags_from_file(lower.substr(0, equals))) {
            parts[i] = {PathRole::source, equals + 1};
        } else if (lower == "-@") {
            next = Next::file;
        } else if (const std::size_t angle = arg.find('<'); angle != std::string::npos && angle + 1 == equals) {
            parts[i] = {PathRole::source, equals + 1};  // -TAG<=FILE: the tag's value is FILE's content
        } else if (takes_value(arg)) {
            next = Next::value;
        }
    }
    return parts;
}

// Where ExifTool's FilenameSPrintf sees a format code:
// %[-+]?\d*[.:]?\d*[lu]?[dDfFeEtgso].
bool has_format_code(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '-' || text[j] == '+')) ++j;
        while (j < text.size() && ascii_digit(text[j])) ++j;
        if (j < text.size() && (text[j] == '.' || text[j] == ':')) ++j;
        while (j < text.size() && ascii_digit(text[j])) ++j;
        if (j < text.size() && (text[j] == 'l' || text[j] == 'u')) ++j;
        if (j < text.size() && std::string_view("dDfFeEtgso").find(text[j]) != std::string_view::npos) return true;
    }
    return false;
}

// One argument as a line of ExifTool's argument file. What a plain line
// would change goes as a "#[CSTR]" line, in which ExifTool undoes C escapes;
// such a line cannot carry "$" or "@" (ExifTool 12 and 13 hand them back with
// a backslash before), so an argument that needs both cannot be passed: in
// practice a value or a name with a line break and one of those.
std::string argument_line(const std::string& arg, const std::vector<std::string>& args) {
    if (survives_plain_line(arg)) return arg + "\n";
    if (arg.find_first_of("$@") != std::string::npos) {
        throw platform::Error("ExifToolArgumentError",
                              "ExifTool cannot be handed this argument whole: '" + arg + "' in " + core::_fmt_cmd(args));
    }
    std::string line = "#[CSTR]";
    for (char c : arg) {
        switch (c) {
            case '\\': line += "\\\\"; break;
            case '\n': line += "\\n"; break;
            case '\r': line += "\\r"; break;
            default: line += c;
        }
    }
    return line + "\n";
}

std::string argument_file(const std::vector<std::string>& args, std::size_t first, const PathPlacer& place) {
    const std::vector<ArgumentPath> parts = argument_paths(args, first);
    std::string file;
    for (std::size_t i = first; i < args.size(); ++i) {
        std::string handed = args[i];
        if (parts[i].role != PathRole::none) {
            std::string path = handed.substr(parts[i].at);
            if (is_path(path)) {
                if (place) {
                    path = place(path, parts[i].role);
                } else if (spoiled_at_start(path)) {
                    path = in_this_folder(path);
                }
            }
            handed = handed.substr(0, parts[i].at) + path;
        }
        file += argument_line(handed, args);
    }
    return file;
}

std::string path_argument(const std::string& path) {
    return (path.empty() || path.front() != '-') ? path : in_this_folder(path);
}

}  // namespace quenwick::imaging
