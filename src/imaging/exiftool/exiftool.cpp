// Running ExifTool, the one program that changes metadata here. The runner
// starts ExifTool without a shell, waits at most the time limit while
// draining both outputs, and logs the command, the outputs and the outcome in
// a fixed order, so that the log shows exactly what was asked of ExifTool and
// what it answered.
//
// How the arguments are written is exiftool_args' business; the runner
// decides where ExifTool runs. "-config" is honoured only as the first
// command-line argument and its file name is read in the ANSI code page, so
// ExifTool runs in the configuration file's folder and gets its bare name.
// And ExifTool reads "%d", "%f" and the like in a -tagsFromFile source or a
// -TAG<=FILE name as a file-name format with no way to escape them; such a
// source goes under a plain name for the same file, and a run in which
// ExifTool could not open a file fails even when ExifTool says it succeeded.
#include "imaging/exiftool/exiftool.h"

#include "core/finally.h"
#include "core/log.h"
#include "core/photo_files.h"
#include "core/retry.h"
#include "core/settings.h"
#include "core/unicode.h"
#include "platform/platform.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <string_view>
#include <utility>

namespace quenwick::imaging {

namespace {

// Of each output, what the log and the errors take; ExifTool never says
// anything useful past it, and a broken one that prints without end must
// neither fill the memory nor push the log past its size.
constexpr std::size_t kOutputKept = std::size_t{1} << 20;

// Whole seconds for messages; a limit below a second still reads as 1 s.
long long whole_seconds(std::chrono::milliseconds timeout) {
    return std::chrono::ceil<std::chrono::seconds>(timeout).count();
}

// "exiftool.exe" on Windows, "exiftool" elsewhere.
std::string exiftool_name() { return platform::program_file_name("exiftool"); }

std::string decoded(std::string_view bytes) {
    return core::normalize_newlines(core::decode_utf8_replacing(bytes));
}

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
        if (has_config_pair(args)) {
            if (args[2].empty()) {
                argv_.insert(argv_.end(), {args[1], args[2]});  // "" turns every configuration off
            } else {
                const std::string config = platform::absolute_path(args[2]);
                working_dir_ = platform::parent_path(config);
                argv_.insert(argv_.end(), {args[1], platform::file_name(config)});
            }
            first = 3;
        }
        const std::vector<std::string> options = command_line_options();
        argv_.insert(argv_.end(), options.begin(), options.end());

        const std::vector<ArgumentPath> parts = argument_paths(args, first);
        for (std::size_t i = first; i < args.size() && !working_dir_; ++i) {
            if (parts[i].role == PathRole::source && has_format_code(std::string_view(args[i]).substr(parts[i].at)))
                working_dir_ = core::get_data_dir();
        }
        PathPlacer place;
        if (working_dir_) {
            place = [this](const std::string& given, PathRole role) {
                const std::string path = platform::absolute_path(given);
                return role == PathRole::source && has_format_code(path) ? alias_of(path) : path;
            };
        }
        input_ = argument_file(args, first, place);
    }

    const std::vector<std::string>& argv() const { return argv_; }
    platform::CaptureOptions options() const { return {input_, working_dir_, kOutputKept}; }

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
                if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') extension.clear();
        }
        for (int attempt = 0;; ++attempt) {
            const std::string alias_name = "exiftool-source-" + platform::random_name() + extension;
            const std::string alias = platform::join(*working_dir_, alias_name);
            if (platform::name_taken(alias)) continue;
            try {
                platform::create_hard_link(path, alias);
            } catch (const platform::FileSystemError&) {
                if (platform::name_taken(alias) && attempt < 10) continue;  // taken meanwhile
                // Made new: never a copy through whatever took the name meanwhile.
                platform::copy_to_new_file(path, alias, platform::CopyMode::content_only);
            }
            aliases_.push_back(alias);
            core::log_info("ExifTool reads %s as %s", path, alias);
            return alias_name;
        }
    }

    // Second names made for this run, removed when it is over, also when
    // making the next one fails.
    std::vector<std::string> aliases_;
    core::Finally<std::function<void()>> remove_aliases_{[this] {
        for (const std::string& path : aliases_) core::_remove_quiet(path);
    }};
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

std::optional<std::string> find_exiftool_from(const std::string& app_dir,
                                              const std::optional<std::string>& configured) {
    std::string beside = platform::join(app_dir, exiftool_name());
    const bool have_configured = configured && !configured->empty() && platform::is_regular_file(*configured);
    if (platform::is_regular_file(beside)) {
        // A copy beside the program that cannot start is passed over for a
        // configured one that can.
        if (have_configured && !exiftool_can_start(beside) && exiftool_can_start(*configured)) return *configured;
        return beside;
    }
    if (have_configured) return *configured;
    return platform::find_installed_program(exiftool_name());
}

namespace {

// Windows' ExifTool is a small launcher that loads "exiftool_files\perl5*.dll"
// and runs "exiftool_files\exiftool.pl"; its image names that folder. Other
// builds (a self-contained one, the Perl script elsewhere) need no folder.
bool is_launcher_without_its_files(const std::string& path) {
    constexpr std::size_t kLauncherScan = 1 << 20;  // the launcher is some 60 KB
    if (platform::read_file_head(path, kLauncherScan).find("exiftool_files\\") == std::string::npos) return false;
    const std::string files = platform::join(platform::parent_path(path), "exiftool_files");
    if (!platform::is_regular_file(platform::join(files, "exiftool.pl"))) return true;
    for (const platform::DirEntry& entry : platform::list_directory(files)) {
        const std::string name = core::utf8_lower(entry.name);
        if (entry.type == platform::FileType::regular && name.starts_with("perl5") && name.ends_with(".dll"))
            return false;
    }
    return true;
}

}  // namespace

ExifToolDefect exiftool_defect(const std::string& path) {
    if (!start_command(path)) return ExifToolDefect::folder_name;
    if (!platform::is_program_file(path)) return ExifToolDefect::not_a_program;
    try {
        if (is_launcher_without_its_files(path)) return ExifToolDefect::files_missing;
    } catch (const platform::FileSystemError&) {
        return ExifToolDefect::files_missing;  // its folder cannot be listed: its files cannot be found either
    }
    return ExifToolDefect::none;
}

bool exiftool_can_start(const std::string& path) { return exiftool_defect(path) == ExifToolDefect::none; }

std::optional<std::string> find_exiftool(const std::optional<std::string>& configured) {
    try {
        return find_exiftool_from(core::get_app_dir(), configured);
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

namespace {

// One ExifTool run, logged as it goes.
ExifToolRun run_once(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    core::log_info("ExifTool: %s", core::_fmt_cmd(args));
    if (args.empty()) (void)platform::run_captured(args, timeout);  // raises: no program to start
    const Invocation invocation(args);
    platform::CapturedRun run;
    try {
        run = platform::run_captured(invocation.argv(), timeout, invocation.options());
    } catch (const platform::FileSystemError& e) {
        throw ExifToolStartError(e);
    }
    if (run.timed_out) {
        core::log_error("ExifTool TIMED OUT after %ss, aborted: %s", whole_seconds(timeout), core::_fmt_cmd(args));
        throw ExifToolTimeoutError(args, timeout);
    }
    ExifToolRun result{run.exit_code, decoded(run.out), decoded(run.err)};
    if (std::string out(core::trim_blanks(result.out)); !out.empty()) core::log_debug("ExifTool stdout: %s", out);
    if (std::string err(core::trim_blanks(result.err)); !err.empty()) core::log_debug("ExifTool stderr: %s", err);
    if (run.out_dropped > 0)
        core::log_warning("ExifTool printed %s more bytes on standard output; dropped", std::to_string(run.out_dropped));
    if (run.err_dropped > 0)
        core::log_warning("ExifTool printed %s more bytes on standard error; dropped", std::to_string(run.err_dropped));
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

bool said(const std::string& err, std::string_view words) { return err.find(words) != std::string::npos; }

// The file that another program kept ExifTool from: the one whose temporary
// file it could not rename into place, or one of its paths that it could not
// open and that is held open now. Absent for every other failure.
std::optional<std::string> held_by_another_program(const std::vector<std::string>& args, const std::string& err) {
    const std::size_t first = has_config_pair(args) ? 3 : 1;
    const std::vector<ArgumentPath> parts = argument_paths(args, first);
    if (said(err, "Error renaming temporary file to ")) {
        for (std::size_t i = first; i < args.size(); ++i)
            if (parts[i].role == PathRole::file) return args[i];
    }
    if (said(err, "Error opening file")) {
        for (std::size_t i = first; i < args.size(); ++i) {
            if (parts[i].role == PathRole::none) continue;
            const std::string path = args[i].substr(parts[i].at);
            if (platform::is_held_open(path)) return path;
        }
    }
    return std::nullopt;
}

// What ExifTool left of a run that another program made fail. While the
// file it was writing is there, its temporary file holds only an unfinished
// copy and is removed; when ExifTool removed the file itself and could not
// rename its temporary one into place, that one holds the finished work and
// takes the file's name. Whether the run's work is then done.
bool put_right_after_held_run(const std::vector<std::string>& args) {
    const std::size_t first = has_config_pair(args) ? 3 : 1;
    const std::vector<ArgumentPath> parts = argument_paths(args, first);
    bool done = false;
    for (std::size_t i = first; i < args.size(); ++i) {
        if (parts[i].role != PathRole::file) continue;
        const std::string& file = args[i];
        const std::string temporary = core::exiftool_temporary_of(file);
        if (!platform::is_regular_file(temporary)) continue;
        if (platform::exists(file)) {
            core::retry_on_lock([&] { platform::remove_file(temporary); },
                                "removal of " + platform::file_name(temporary));
        } else {
            core::retry_on_lock([&] { platform::replace_file(temporary, file); },
                                "rename of " + platform::file_name(temporary));
            core::log_warning("ExifTool removed %s but could not rename its finished copy: renamed %s into place",
                              file, temporary);
            done = true;
        }
    }
    return done;
}

}  // namespace

ExifToolRun run_exiftool(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    for (int attempt = 1;; ++attempt) {
        std::optional<std::string> held;
        std::exception_ptr failure;
        try {
            ExifToolRun result = run_once(args, timeout);
            if (attempt > 1)
                core::log_info("ExifTool run succeeded on attempt %d/%d", attempt, core::FILE_OP_RETRIES);
            return result;
        } catch (ExifToolExitError& e) {
            held = held_by_another_program(args, e.err());
            if (!held) throw;
            if (attempt == core::FILE_OP_RETRIES) {
                core::log_error("ExifTool run still kept from %s after %d attempts (%.1fs)", *held,
                                core::FILE_OP_RETRIES, core::FILE_OP_RETRIES * core::FILE_OP_RETRY_DELAY);
                e.set_held_file(*held);
                throw;
            }
            failure = std::current_exception();
        } catch (const ExifToolSourceError&) {
            held = held_by_another_program(args, "Error opening file");
            if (!held || attempt == core::FILE_OP_RETRIES) throw;
            failure = std::current_exception();
        }
        // Outside the handlers: the clean-up may raise in its turn, and the
        // pause should not hold the error.
        try {
            if (put_right_after_held_run(args)) return ExifToolRun{};
        } catch (const platform::FileSystemError&) {
            std::rethrow_exception(failure);  // what ExifTool said is the failure to show
        }
        core::log_warning("ExifTool run kept from %s by another program, retry %d/%d in %.1fs", *held, attempt,
                          core::FILE_OP_RETRIES, core::FILE_OP_RETRY_DELAY);
        core::pause_as_the_retry_does();
    }
}

void remove_stale_exiftool_temp(const std::string& target) {
    const std::string leftover = core::exiftool_temporary_of(target);
    if (!platform::is_regular_file(target) || !platform::is_regular_file(leftover)) return;
    try {
        core::retry_on_lock([&] { platform::remove_file(leftover); }, "removal of " + platform::file_name(leftover));
        core::log_warning("Removed %s, left by an interrupted ExifTool run", leftover);
    } catch (const platform::FileSystemError&) {
        // ExifTool will then fail and say why.
    }
}

}  // namespace quenwick::imaging
