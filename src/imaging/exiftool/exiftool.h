// Running ExifTool, the metadata tool: finding it, providing the configuration
// file that declares the Vyr tag, and running it under a time limit with its
// command, outputs and outcome logged.
#pragma once

#include "imaging/exiftool/exiftool_args.h"
#include "platform/error.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quenwick::imaging {

inline constexpr int EXIFTOOL_TIMEOUT = 180;  // time limit of one ExifTool run, in seconds
// The file in the data folder that declares the Vyr tag to ExifTool.
inline constexpr const char* EXIFTOOL_CONFIG_FILE = "vyr_tag.config";
// The Vyr tag that carries the edit recipe: its number and its name for ExifTool.
inline constexpr int CUSTOM_TAG_ID = 65006;
inline constexpr const char* CUSTOM_TAG_NAME = "VyrNonDestructive";
// The ExifTool configuration that declares the Vyr tag, with line feeds; it
// is written with CR LF line ends (236 bytes).
inline constexpr const char* EXIFTOOL_CONFIG_CONTENT =
    "%Image::ExifTool::UserDefined = (\n"
    "    'Image::ExifTool::Exif::Main' => {\n"
    "        0xFDEE => {\n"
    "            Name => 'VyrNonDestructive',\n"
    "            Writable => 'string',\n"
    "            WriteGroup => 'IFD1',\n"
    "        },\n"
    "    },\n"
    ");\n"
    "1;\n";

class ExifToolTimeoutError : public platform::Error {
public:
    ExifToolTimeoutError(std::vector<std::string> args, std::chrono::milliseconds timeout,
                         std::source_location where = std::source_location::current());
    const std::vector<std::string>& args() const noexcept { return args_; }
    std::chrono::milliseconds timeout() const noexcept { return timeout_; }

private:
    std::vector<std::string> args_;
    std::chrono::milliseconds timeout_;
};

// Its text: "ExifTool exited with code N (REASON): COMMAND", REASON being
// ExifTool's own error lines, shortened (left out when it printed none).
class ExifToolExitError : public platform::Error {
public:
    ExifToolExitError(int exit_code, std::vector<std::string> args, std::string out, std::string err,
                      std::source_location where = std::source_location::current());
    int exit_code() const noexcept { return exit_code_; }
    const std::vector<std::string>& args() const noexcept { return args_; }
    const std::string& out() const noexcept { return out_; }  // decoded, untrimmed
    const std::string& err() const noexcept { return err_; }
    // The file that another program kept ExifTool from renaming or opening
    // on every attempt, when that was the failure.
    const std::optional<std::string>& held_file() const noexcept { return held_file_; }
    void set_held_file(std::string path) { held_file_ = std::move(path); }

private:
    int exit_code_;
    std::vector<std::string> args_;
    std::string out_;
    std::string err_;
    std::optional<std::string> held_file_;
};

// ExifTool ended with code 0 but said that it could not open a file it was
// given (a source to copy tags from, the file of a -TAG<=FILE): its work is
// then incomplete, though it reports success.
class ExifToolSourceError : public platform::Error {
public:
    ExifToolSourceError(std::vector<std::string> args, std::string message,
                        std::source_location where = std::source_location::current());
    const std::vector<std::string>& args() const noexcept { return args_; }
    const std::string& message() const noexcept { return message_; }  // ExifTool's line

private:
    std::vector<std::string> args_;
    std::string message_;
};

// ExifTool could not be started at all (a file that is no program, one the
// user may not run): the platform's own error, unchanged in its kind, numbers
// and text, told apart from a file operation that met a held file.
class ExifToolStartError : public platform::FileSystemError {
public:
    explicit ExifToolStartError(const platform::FileSystemError& e)
        : platform::FileSystemError(e.error_number(), e.windows_error(), e.message(), e.filename(), e.where()) {}
};

struct ExifToolRun {
    int exit_code = 0;
    std::string out;  // decoded UTF-8 (U+FFFD for bad bytes), line ends as LF
    std::string err;
};

// Beside the program first, then the `configured` path (EXIFTOOL_PATH);
// elsewhere than Windows also "exiftool" on the PATH. A copy beside the
// program that cannot start (exiftool_can_start) gives way to a configured
// one that can. Logs nothing, raises nothing.
std::optional<std::string> find_exiftool(const std::optional<std::string>& configured);
// The same search with the program's folder given, so that tests need not
// put a file beside the test program.
std::optional<std::string> find_exiftool_from(const std::string& app_dir, const std::optional<std::string>& configured);
// What keeps ExifTool at `path` from running at all, told from its files
// without starting it, so that a run can say so before the user's session
// rather than after it:
// - folder_name: Windows' ExifTool reads its own path in the ANSI code page,
//   so from a folder whose name the code page cannot hold it is started
//   through short 8.3 names (run_exiftool then runs the Perl beside it on
//   ExifTool's script); a volume or a network share without short names
//   leaves no way. Never elsewhere.
// - not_a_program: the file is no program this system can start.
// - files_missing: the file is the Windows launcher, which runs the Perl of
//   the "exiftool_files" folder beside it, and that folder lacks its Perl
//   library or ExifTool's script.
enum class ExifToolDefect { none, folder_name, not_a_program, files_missing };
ExifToolDefect exiftool_defect(const std::string& path);
// exiftool_defect() finds nothing.
bool exiftool_can_start(const std::string& path);
// The path of "vyr_tag.config" in the data folder, written first when missing.
std::string ensure_exiftool_config();
// Runs ExifTool with `args` (the program first); the log shows `args` as
// given. A run that failed only because another program held a file it was
// writing (its temporary file could not be renamed over it) or opening is
// run again, after ExifTool's temporary file is removed and the pause of
// the locked-file retry, up to the same number of attempts; every run and
// retry is logged. Every argument reaches ExifTool whole, whatever its characters:
// the command line holds only ASCII options (with "-config NAME" first when
// `args` begins with a -config pair; ExifTool then runs in that file's folder)
// and the rest comes as UTF-8 through ExifTool's standard input ("-@ -"),
// relative paths made whole against our working folder where ExifTool runs
// in another, and a relative path that starts with a blank or "#" given "./"
// (".\" on Windows) in front. A source file whose name ExifTool would read
// as a file-name format ("%d", "%f", ...) is handed over under another name
// for the same file. Raises ExifToolTimeoutError,
// ExifToolExitError (with held_file() when a hold outlasted every attempt),
// ExifToolSourceError, ExifToolStartError (a FileSystemError) when it cannot
// be started, or an Error of kind "ExifToolArgumentError" for an argument that
// no argument-file line can carry (a line break together with "$" or "@").
// On Windows it gets "-api WindowsLongPath=1" for long paths, and from a
// folder outside the ANSI code page it is started by short names
// (exiftool_can_start); the log shows the path as given.
ExifToolRun run_exiftool(const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout = std::chrono::seconds(EXIFTOOL_TIMEOUT));

// ExifTool rewrites a file through "<file>_exiftool_tmp" and will not start
// while that file exists, so one left by a run that was killed would make
// every later run on the same photo fail. Called before a run that writes
// `target`: removes the leftover when `target` itself is there (the leftover
// is then only a partial copy) and logs it; never raises.
void remove_stale_exiftool_temp(const std::string& target);

}  // namespace quenwick::imaging
