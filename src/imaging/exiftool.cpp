// Running ExifTool, the one program that changes metadata here. The runner
// does not interpret argument lists; it starts ExifTool without a shell,
// waits at most the time limit while draining both outputs, and logs the
// command, the outputs and the outcome in a fixed order, so that the log
// shows exactly what was asked of ExifTool and what it answered.
#include "imaging/exiftool.h"

#include "core/log.h"
#include "core/settings.h"
#include "core/unicode.h"
#include "platform/platform.h"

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
                      "ExifTool exited with code " + std::to_string(exit_code) + ": " + core::_fmt_cmd(args), where),
      exit_code_(exit_code),
      args_(std::move(args)),
      out_(std::move(out)),
      err_(std::move(err)) {}

std::optional<std::string> find_exiftool_from(const std::string& app_dir) {
    std::string beside = platform::join(app_dir, kExifToolName);
    if (platform::is_regular_file(beside)) return beside;
    const std::optional<std::string>& configured = core::settings().EXIFTOOL_PATH;
    if (configured && !configured->empty() && platform::is_regular_file(*configured)) return *configured;
#ifdef _WIN32
    return std::nullopt;
#else
    return search_path(kExifToolName);
#endif
}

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
    platform::CapturedRun run = platform::run_captured(args, timeout);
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
    if (path.empty() || path.front() != '-') return path;
#ifdef _WIN32
    return ".\\" + path;
#else
    return "./" + path;
#endif
}

}  // namespace quenwick::imaging
