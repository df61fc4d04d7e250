// Running ExifTool, the one program that changes metadata here. The runner
// starts ExifTool without a shell, waits at most the time limit while
// draining both outputs, and logs the command, the outputs and the outcome in
// a fixed order, so that the log shows exactly what was asked of ExifTool and
// what it answered.
//
// How the arguments travel is the runner's business, because ExifTool spoils
// some on the way. On Windows it reads its command line in the ANSI code page,
// so a photo under "C:\Users\Юлия" or "D:\写真" would never be found: the
// arguments go as UTF-8 lines through its standard input ("-@ -") instead,
// and only ASCII stays on the command line. "-config" is honoured only as the
// first command-line argument and its file name is read in the code page, so
// ExifTool runs in the configuration file's folder and gets its bare name.
// And ExifTool reads "%d", "%f" and the like in a -tagsFromFile source or a
// -TAG<=FILE name as a file-name format with no way to escape them; such a
// source goes under a plain name for the same file, and a run in which
// ExifTool could not open a file fails even when ExifTool says it succeeded.
// The same road is taken on every system, so the native tests prove it.
#include "imaging/exiftool.h"

#include "core/log.h"
#include "core/retry.h"
#include "core/settings.h"
#include "core/unicode.h"
#include "platform/platform.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace quenwick::imaging {

namespace {

#ifdef _WIN32
constexpr const char* kExifToolName = "exiftool.exe";
#else
constexpr const char* kExifToolName = "exiftool";
#endif

// Whole seconds for messages; a limit below a second still reads as 1 s.
long long whole_seconds(std::chrono::milliseconds timeout) {
    return std::chrono::ceil<std::chrono::seconds>(timeout).count();
}

std::string decoded(std::string_view bytes) {
    return core::normalize_newlines(core::decode_utf8_replacing(bytes));
}

#ifndef _WIN32
std::optional<std::string> search_path(const char* name) {
    std::optional<std::string> path = platform::get_env("PATH");
    if (!path) return std::nullopt;
    for (std::size_t start = 0; start <= path->size();) {
        std::size_t end = path->find(':', start);
        if (end == std::string::npos) end = path->size();
        // An empty entry would mean the working folder, which is not a place
        // to take a program from.
        if (end > start) {
            std::string candidate = platform::join(std::string_view(*path).substr(start, end - start), name);
            if (platform::is_regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}
#endif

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

std::string in_this_folder(const std::string& path) {
#ifdef _WIN32
    return ".\\" + path;
#else
    return "./" + path;
#endif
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

// Which arguments ExifTool takes as paths: files to process, the value of
// -@, and the sources it reads from (-tagsFromFile SRC, -TAG<=FILE), whose
// path begins `at` characters into the argument.
enum class Role { other, file, source };
struct Part {
    Role role = Role::other;
    std::size_t at = 0;
};

std::vector<Part> roles_of(const std::vector<std::string>& args, std::size_t first) {
    std::vector<Part> parts(args.size());
    enum class Next { option, value, source, file } next = Next::option;
    for (std::size_t i = first; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (next != Next::option) {
            if (next == Next::source) parts[i].role = Role::source;
            if (next == Next::file) parts[i].role = Role::file;
            next = Next::option;
            continue;
        }
        if (arg.size() < 2 || arg.front() != '-') {
            parts[i].role = Role::file;
            continue;
        }
        const std::string lower = ascii_lower(arg);
        const std::size_t equals = arg.find('=');
        if (is_tags_from_file(lower)) {
            next = Next::source;
        } else if (equals != std::string::npos && is_tags_from_file(lower.substr(0, equals))) {
            parts[i] = {Role::source, equals + 1};
        } else if (lower == "-@") {
            next = Next::file;
        } else if (const std::size_t angle = arg.find('<'); angle != std::string::npos && angle + 1 == equals) {
            parts[i] = {Role::source, equals + 1};  // -TAG<=FILE: the tag's value is FILE's content
        } else if (takes_value(arg)) {
            next = Next::value;
        }
    }
    return parts;
}

// "-" (standard input) and "@" (the file itself) are ExifTool's own words.
bool is_path(std::string_view text) { return !text.empty() && text != "-" && text != "@"; }

// How ExifTool at `program` is started: as it is, when its path fits the
// ANSI code page (always, elsewhere than Windows). Windows' exiftool.exe
// finds its Perl from its own path read in that code page, and fails from a
// folder outside it; a child may be handed its long name even when started
// by the short one (Wine does so). The Perl beside it reads its own place
// by short names, so it runs ExifTool's script, given by its short name.
// Without that Perl (another build of ExifTool), the program's own short
// name; absent when no such form exists.
std::optional<std::vector<std::string>> start_command(const std::string& program) {
    const std::optional<std::string> program_form = platform::code_page_path(program);
    if (program_form == program) return std::vector<std::string>{program};
    const std::string files = platform::join(platform::parent_path(program), "exiftool_files");
    const std::string perl = platform::join(files, "perl.exe");
    const std::string script = platform::join(files, "exiftool.pl");
    if (platform::is_regular_file(perl) && platform::is_regular_file(script)) {
        if (const std::optional<std::string> script_form = platform::code_page_path(script))
            return std::vector<std::string>{perl, *script_form};
    }
    if (program_form) return std::vector<std::string>{*program_form};
    return std::nullopt;
}

// Second names made for one run, removed when it is over, also when making
// the next one fails.
struct Aliases {
    std::vector<std::string> paths;
    Aliases() = default;
    Aliases(const Aliases&) = delete;
    Aliases& operator=(const Aliases&) = delete;
    ~Aliases() {
        for (const std::string& path : paths) core::_remove_quiet(path);
    }
};

// How one ExifTool run is started: the ASCII command line, the arguments for
// its standard input, and its working folder. ExifTool runs in our folder
// unless "-config" or a second name needs another; it then runs in the
// configuration file's folder, or else the data folder, and every path it
// is given is made whole first.
class Invocation {
public:
    explicit Invocation(const std::vector<std::string>& args) {
        argv_ = start_command(args.at(0)).value_or(std::vector<std::string>{args.at(0)});
        std::size_t first = 1;
        if (args.size() >= 3 && ascii_lower(args[1]) == "-config") {
            if (args[2].empty()) {
                argv_.insert(argv_.end(), {args[1], args[2]});  // "" turns every configuration off
            } else {
                const std::string config = platform::absolute_path(args[2]);
                working_dir_ = platform::parent_path(config);
                argv_.insert(argv_.end(), {args[1], platform::file_name(config)});
            }
            first = 3;
        }
#ifdef _WIN32
        // Paths past 260 characters, in ExifTool 13.01 and later (earlier
        // ones ignore an API option they do not know).
        argv_.insert(argv_.end(), {"-api", "WindowsLongPath=1"});
#endif
        // The file-name character set must come before -@ to apply to it.
        argv_.insert(argv_.end(), {"-charset", "filename=utf8", "-@", "-"});

        const std::vector<Part> parts = roles_of(args, first);
        for (std::size_t i = first; i < args.size() && !working_dir_; ++i) {
            if (parts[i].role == Role::source && has_format_code(std::string_view(args[i]).substr(parts[i].at)))
                working_dir_ = core::get_data_dir();
        }
        for (std::size_t i = first; i < args.size(); ++i) {
            std::string handed = args[i];
            if (parts[i].role != Role::other) {
                std::string path = handed.substr(parts[i].at);
                if (is_path(path)) {
                    if (working_dir_) {
                        path = platform::absolute_path(path);
                        if (parts[i].role == Role::source && has_format_code(path)) path = alias_of(path);
                    } else if (spoiled_at_start(path)) {
                        path = in_this_folder(path);
                    }
                }
                handed = handed.substr(0, parts[i].at) + path;
            }
            input_ += argument_line(handed, args);
        }
    }

    const std::vector<std::string>& argv() const { return argv_; }
    platform::CaptureOptions options() const { return {input_, working_dir_}; }

private:
    // A second name for a source in ExifTool's working folder, handed over
    // relative, so that no folder name on the way matters: a hard link
    // where the file system allows one, else a copy.
    std::string alias_of(const std::string& path) {
        std::string extension;
        const std::string name = platform::file_name(path);
        if (const std::size_t dot = name.rfind('.'); dot != std::string::npos && name.size() - dot <= 9) {
            extension = name.substr(dot);
            for (char c : extension.substr(1))
                if (!word_char(c)) extension.clear();
        }
        for (int attempt = 0;; ++attempt) {
            const std::string alias_name = "exiftool-source-" + platform::random_name() + extension;
            const std::string alias = platform::join(*working_dir_, alias_name);
            if (platform::exists(alias)) continue;
            try {
                platform::create_hard_link(path, alias);
            } catch (const platform::FileSystemError&) {
                if (platform::exists(alias) && attempt < 10) continue;  // taken meanwhile
                platform::copy_file(path, alias, platform::CopyMode::content_only);
            }
            aliases_.paths.push_back(alias);
            core::log_info("ExifTool reads %s as %s", path, alias);
            return alias_name;
        }
    }

    Aliases aliases_;
    std::vector<std::string> argv_;
    std::string input_;
    std::optional<std::string> working_dir_;
};

// ExifTool's words for a file it could not open; it says them on standard
// error, as warnings too, and may still exit with code 0.
std::optional<std::string> open_failure(const std::string& err) {
    std::size_t start = 0;
    while (start < err.size()) {
        std::size_t end = err.find('\n', start);
        if (end == std::string::npos) end = err.size();
        const std::string_view line = core::trim_blanks(std::string_view(err).substr(start, end - start));
        for (std::string_view words : {"Error opening file", "File not found", "does not exist for -tagsFromFile"}) {
            if (line.find(words) != std::string_view::npos) return std::string(line);
        }
        start = end + 1;
    }
    return std::nullopt;
}

// The lines of a decoded output, trimmed, blank ones left out.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line = core::trim_blanks(std::string_view(text).substr(start, end - start));
        if (!line.empty()) lines.emplace_back(line);
        start = end + 1;
    }
    return lines;
}

// At most `limit` bytes of UTF-8 text, never cutting a character in two.
std::string shortened(const std::string& line, std::size_t limit) {
    if (line.size() <= limit) return line;
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    return line.substr(0, cut) + "\xE2\x80\xA6";  // "…"
}

// Why ExifTool failed, in its own words, for the error the user sees (the
// log has both outputs whole): its lines that begin with "Error", from
// standard error and then standard output; failing those, its first line on
// standard error (a Perl that does not start, say). A few short lines at most.
std::string failure_reason(const std::string& out, const std::string& err) {
    constexpr std::size_t kMaxLines = 3;
    constexpr std::size_t kMaxLine = 200;
    std::vector<std::string> reasons;
    for (const std::string* text : {&err, &out}) {
        for (const std::string& line : lines_of(*text)) {
            if (line.starts_with("Error") && std::find(reasons.begin(), reasons.end(), line) == reasons.end())
                reasons.push_back(line);
        }
    }
    if (reasons.empty()) {
        const std::vector<std::string> said = lines_of(err);
        if (!said.empty()) reasons.push_back(said.front());
    }
    std::string joined;
    for (std::size_t i = 0; i < reasons.size() && i < kMaxLines; ++i) {
        if (i > 0) joined += "; ";
        joined += shortened(reasons[i], kMaxLine);
    }
    if (reasons.size() > kMaxLines) joined += "; \xE2\x80\xA6";
    return joined;
}

}  // namespace

ExifToolTimeoutError::ExifToolTimeoutError(std::vector<std::string> args, std::chrono::milliseconds timeout,
                                           std::source_location where)
    : platform::Error("ExifToolTimeoutError",
                      "ExifTool did not finish within " + std::to_string(whole_seconds(timeout)) +
                          " s: " + core::_fmt_cmd(args),
                      where),
      args_(std::move(args)),
      timeout_(timeout) {}

ExifToolExitError::ExifToolExitError(int exit_code, std::vector<std::string> args, std::string out, std::string err,
                                     std::source_location where)
    : platform::Error("ExifToolExitError",
                      [&] {
                          const std::string reason = failure_reason(out, err);
                          return "ExifTool exited with code " + std::to_string(exit_code) +
                                 (reason.empty() ? std::string() : " (" + reason + ")") + ": " + core::_fmt_cmd(args);
                      }(),
                      where),
      exit_code_(exit_code),
      args_(std::move(args)),
      out_(std::move(out)),
      err_(std::move(err)) {}

ExifToolSourceError::ExifToolSourceError(std::vector<std::string> args, std::string message,
                                         std::source_location where)
    : platform::Error("ExifToolSourceError",
                      "ExifTool could not open a file (" + message + "): " + core::_fmt_cmd(args), where),
      args_(std::move(args)),
      message_(std::move(message)) {}

std::optional<std::string> find_exiftool_from(const std::string& app_dir) {
    std::string beside = platform::join(app_dir, kExifToolName);
    const std::optional<std::string>& configured = core::settings().EXIFTOOL_PATH;
    const bool have_configured = configured && !configured->empty() && platform::is_regular_file(*configured);
    if (platform::is_regular_file(beside)) {
        // A copy beside the program that cannot start is passed over for a
        // configured one that can.
        if (!exiftool_can_start(beside) && have_configured && exiftool_can_start(*configured)) return *configured;
        return beside;
    }
    if (have_configured) return *configured;
#ifdef _WIN32
    return std::nullopt;
#else
    return search_path(kExifToolName);
#endif
}

bool exiftool_can_start(const std::string& path) { return start_command(path).has_value(); }

std::optional<std::string> find_exiftool() {
    try {
        return find_exiftool_from(core::get_app_dir());
    } catch (const std::exception&) {
        return std::nullopt;  // "raises nothing": an unknowable own folder finds nothing there
    }
}

std::string ensure_exiftool_config() {
    std::string path = platform::join(core::get_data_dir(), EXIFTOOL_CONFIG_FILE);
    if (!platform::is_regular_file(path)) {
        // Written in one step: a half-written file would be kept for ever,
        // since an existing file is never rewritten.
        platform::write_file_atomic(path, core::to_crlf(EXIFTOOL_CONFIG_CONTENT));
    }
    return path;
}

ExifToolRun run_exiftool(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    core::log_info("ExifTool: %s", core::_fmt_cmd(args));
    if (args.empty()) (void)platform::run_captured(args, timeout);  // raises: no program to start
    const Invocation invocation(args);
    platform::CapturedRun run = platform::run_captured(invocation.argv(), timeout, invocation.options());
    if (run.timed_out) {
        core::log_error("ExifTool TIMED OUT after %ss, aborted: %s", whole_seconds(timeout), core::_fmt_cmd(args));
        throw ExifToolTimeoutError(args, timeout);
    }
    ExifToolRun result{run.exit_code, decoded(run.out), decoded(run.err)};
    if (std::string out(core::trim_blanks(result.out)); !out.empty()) core::log_debug("ExifTool stdout: %s", out);
    if (std::string err(core::trim_blanks(result.err)); !err.empty()) core::log_debug("ExifTool stderr: %s", err);
    if (result.exit_code != 0) {
        core::log_error("ExifTool exit code %s", result.exit_code);
        throw ExifToolExitError(result.exit_code, args, result.out, result.err);
    }
    if (const std::optional<std::string> failure = open_failure(result.err)) {
        core::log_error("ExifTool could not open a file: %s", *failure);
        throw ExifToolSourceError(args, *failure);
    }
    core::log_info("ExifTool OK (exit 0)");
    return result;
}

void remove_stale_exiftool_temp(const std::string& target) {
    const std::string leftover = target + "_exiftool_tmp";
    if (!platform::is_regular_file(target) || !platform::is_regular_file(leftover)) return;
    try {
        platform::remove_file(leftover);
        core::log_warning("Removed %s, left by an interrupted ExifTool run", leftover);
    } catch (const platform::FileSystemError&) {
        // ExifTool will then fail and say why.
    }
}

std::string path_argument(const std::string& path) {
    return (path.empty() || path.front() != '-') ? path : in_this_folder(path);
}

}  // namespace quenwick::imaging
