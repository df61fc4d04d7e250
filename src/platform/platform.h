// The few operating-system services the program needs, behind one interface
// with a POSIX and a Win32 implementation. Paths and texts are UTF-8
// everywhere; the Win32 side converts to wide characters at the boundary.
// Every failure is raised as FileSystemError.
#pragma once

#include "platform/error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenwick::platform {

// ---- paths -----------------------------------------------------------------

#ifdef _WIN32
inline constexpr char kSeparator = '\\';
#else
inline constexpr char kSeparator = '/';
#endif

bool is_separator(char c) noexcept;  // '/' everywhere, '\\' too on Windows
// a + separator + b; b alone when a is empty; no doubled separator.
std::string join(std::string_view a, std::string_view b);
// The path without its last component; empty for a bare file name.
std::string parent_path(std::string_view path);
// The last component of the path.
std::string file_name(std::string_view path);

enum class PathStyle { windows, posix };
#ifdef _WIN32
inline constexpr PathStyle kNativeStyle = PathStyle::windows;
#else
inline constexpr PathStyle kNativeStyle = PathStyle::posix;
#endif
// The path cleaned up for the given system: separators made native (forward
// slashes become backslashes on Windows), repeated ones merged, and "." and
// ".." resolved as far as the root; "." for a path that cancels out. A
// drive or a network share in front stays as it is.
std::string normalise_path(std::string_view path, PathStyle style = kNativeStyle);

// The extended-length form of a whole Windows path too long for the classic
// limit (248 UTF-16 units and more, where folder creation already fails):
// "\\?\C:\..." or "\\?\UNC\server\share\...", normalised first, since
// Windows takes such a path literally. A shorter path, one already in that
// form, a device path ("\\.\") and a path that is not whole come back
// unchanged. Pure; built everywhere.
std::string extended_length_path(std::string_view path);

// Whether a path past the classic limit of 260 characters reaches its file
// only when the program that opens it opts in to long paths: on Windows.
inline constexpr bool kLongPathsNeedOptIn = kNativeStyle == PathStyle::windows;

// The path in a form that a program which reads its command line in the
// ANSI code page (ExifTool's launcher finds its own files that way) gets
// back whole: the path itself when it fits the code page, as it always does
// elsewhere than Windows; else its short 8.3 form when that fits; absent
// when neither does (no short names on that volume) or it cannot be asked.
std::optional<std::string> code_page_path(const std::string& path);

// ---- file status -----------------------------------------------------------

enum class FileType { missing, regular, directory, other };

struct FileStatus {
    FileType type = FileType::missing;
    std::uint64_t size = 0;
    std::optional<std::uint32_t> attributes;  // Windows attribute bits; absent elsewhere
    std::int64_t mtime_ns = 0;                // last modification, full resolution
};

// Follows symbolic links. Raises FileSystemError when the path cannot be
// examined, a missing file included.
FileStatus status(const std::string& path);
std::int64_t modification_time(const std::string& path);  // raises as status()

// Never raise: a path that cannot be examined counts as missing.
bool exists(const std::string& path) noexcept;
// Whether an existing file may not be written by this user: the Windows
// read-only attribute or access rules that deny writing, or a mode or a
// read-only mount elsewhere. A file held by another program is not.
bool is_read_only(const std::string& path) noexcept;
// Whether this user may not make or rename files in the existing folder
// `folder` (empty: the working folder): its permissions or access rules, or
// a read-only drive. Nothing is written to find out.
bool is_unwritable_folder(const std::string& folder) noexcept;
// Whether another program holds the existing file `path` open so that it
// can be neither renamed nor deleted, nor mostly read (Windows' sharing
// modes: a scanner shares reading only); never elsewhere, where an open file
// shuts nobody out.
bool is_held_open(const std::string& path) noexcept;
bool is_regular_file(const std::string& path) noexcept;
bool is_directory(const std::string& path) noexcept;
// Whether `path` itself is a symbolic link (on Windows a junction too), not
// what it leads to; a path that cannot be examined is none.
bool is_symlink(const std::string& path) noexcept;

// The whole path of the file `path` names, with every link on the way
// resolved, spelt as the file system keeps it. Raises FileSystemError when
// it cannot be resolved, a missing file included.
std::string real_path(const std::string& path);
// A path in the form in which the file system compares names: folded to one
// letter case on Windows, unchanged elsewhere.
std::string path_compare_form(std::string_view path);

// ---- file operations -------------------------------------------------------

enum class CopyMode { content_only, with_times_and_attributes };

// Copies `from` over `to`, replacing a file of that name.
void copy_file(const std::string& from, const std::string& to, CopyMode mode);
// Puts `from` in the place of `to` in one step (`to` is never deleted first);
// `to` takes `from`'s content, times and attributes and `from`'s name is gone.
void replace_file(const std::string& from, const std::string& to);
void remove_file(const std::string& path);
// remove_file for a file the program made itself, also when it carries the
// read-only mark it was copied with (Windows refuses to delete such a file):
// the mark is then cleared first, and put back if the file still stays.
void remove_own_file(const std::string& path);
void create_directories(const std::string& path);  // an existing folder is no error

struct DirEntry {
    std::string name;  // as the listing gives it
    FileType type = FileType::other;
};
std::vector<DirEntry> list_directory(const std::string& path);  // in no particular order

std::string read_file(const std::string& path);                  // all bytes
// The first `limit` bytes of the file, or all of a shorter one.
std::string read_file_head(const std::string& path, std::size_t limit);
void write_file(const std::string& path, std::string_view bytes);  // create or truncate
// Writes a temporary file beside `path`, then replaces `path` with it, so a
// failed write never leaves a truncated file; the temporary file is removed
// on failure. What a plain write would be refused is refused the same way,
// before anything is written: a read-only file (its mode, the Windows
// read-only attribute, its access rules) or a folder. A symbolic link at
// `path` stays a link: the file it names is replaced, in that file's own
// folder. A file that exists keeps its permission bits and owner (Windows:
// its attributes and security, through ReplaceFileW).
// The temporary file is ".NAME.<ten letters and digits>.tmp" beside the file
// written, NAME being that file's name, cut to fit the longest file name.
// Only a regular file is replaced, and a link only when it leads to one.
void write_file_atomic(const std::string& path, std::string_view bytes);
// Removes the temporary files that a write_file_atomic() of `path` killed
// midway left behind (only that name pattern, and none that a living write
// still holds) and gives their paths. Never raises.
std::vector<std::string> remove_atomic_write_leftovers(const std::string& path);
// `length` random characters of `alphabet` (lower-case letters and digits
// unless told), for a file name that no other process or thread picks at the
// same time.
std::string random_name(std::size_t length = 10, std::string_view alphabet = "0123456789abcdefghijklmnopqrstuvwxyz");
// A uniquely named new, empty file in the temporary folder whose name ends in
// `suffix`; the caller removes it.
std::string make_unique_temp_file(std::string_view suffix);
// fopen with a UTF-8 path (_wfopen on Windows); raises instead of returning null.
std::FILE* open_file(const std::string& path, const char* mode);
// Files the program makes for itself are made new: nothing may stand at the
// name already, and a link planted there is never followed (O_CREAT |
// O_EXCL | O_NOFOLLOW; Windows: CREATE_NEW with FILE_FLAG_OPEN_REPARSE_POINT).
// Whatever has the name makes them raise FileSystemError with EEXIST
// (ERROR_FILE_EXISTS), and is left as it is.
// A stream open for writing ("wb") on the new file.
std::FILE* create_new_file(const std::string& path);
// The new file's descriptor (Windows: its HANDLE), open for reading and
// writing, for a library that takes one; the caller closes it, with
// close_file_handle() unless the library does.
std::intptr_t create_new_file_handle(const std::string& path);
void close_file_handle(std::intptr_t handle) noexcept;
// A file of the program's own that lives on (its log) opened to append
// ("ab"), created when missing; a link or anything but a regular file at
// the name is refused (EEXIST), never followed.
std::FILE* open_own_file_for_append(const std::string& path);
// `bytes` written to a new file at `path`, removed again when the write fails.
void write_new_file(const std::string& path, std::string_view bytes);
// copy_file() onto a new file, which a failed copy removes again.
void copy_to_new_file(const std::string& from, const std::string& to, CopyMode mode);
// Whether anything has the name `path`: a file, a folder or a link, a
// dangling one too (exists() follows links). Never raises.
bool name_taken(const std::string& path) noexcept;

// The longest file name (one component) that file systems take, and a
// name's length as they count it: UTF-8 bytes on POSIX, UTF-16 units on
// Windows (where NTFS counts them).
inline constexpr std::size_t kLongestFileName = 255;
std::size_t name_length(std::string_view name, PathStyle style = kNativeStyle) noexcept;
// `name` cut at a character boundary to at most `length` units as
// name_length() counts them.
std::string_view cut_name(std::string_view name, std::size_t length, PathStyle style = kNativeStyle) noexcept;

// A second name `link` for the file `existing` (same volume only); raises
// where the file system has no hard links or the volumes differ.
void create_hard_link(const std::string& existing, const std::string& link);

// ---- forcing to disk --------------------------------------------------------
// A write, a rename or a removal first lands in the system's memory and
// reaches the disk seconds later, in no promised order; a power cut in
// between loses it. These return once the file's content (and its size and
// times), or the names made and removed in a folder, are on the disk.

// The file's content, size and times. Opened so as to change nothing:
// read-only on POSIX, with write access on Windows, which flushes nothing
// through a handle without it (a read-only mark is cleared for the moment
// of the open and put back).
void force_file(const std::string& path);
// The content and the size alone, for a file whose times do not matter.
void force_file_data(const std::string& path);
// The names created, renamed and removed in `folder` ("" is the working
// folder). A file system that cannot force its folders (some network and
// FAT drives), and a folder that may be changed but not opened, are passed
// over without an error.
void force_folder(const std::string& folder);

// Test seam: when set, called before every copy_file, replace_file and
// remove_file with the operation and its paths (for remove, both are the
// path), and as a replace before write_file_atomic() moves its temporary
// file into place; whatever it throws is what the operation raises. It lets tests on
// Linux hold a file the way another program holds it on Windows.
enum class FileOp { copy, replace, remove };
using FileOpHook = std::function<void(FileOp op, const std::string& source, const std::string& target)>;
void set_file_op_hook(FileOpHook hook);

// ---- environment -----------------------------------------------------------

std::optional<std::string> get_env(const std::string& name);  // unset: absent
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);
std::optional<std::string> home_dir();
std::string executable_path();
std::string temp_dir();
// `path` made whole against the working folder (unchanged when it already is).
std::string absolute_path(const std::string& path);

struct LocalTime {
    int year, month, day, hour, minute, second, millisecond;
};
LocalTime now_local();

// The processors this process may run on: its CPU affinity on Linux, its
// affinity mask (or processor groups) on Windows, which taskset, a job
// object or a container narrow while std::thread::hardware_concurrency()
// still counts the whole machine. At least 1.
unsigned usable_cores() noexcept;

// ---- programs --------------------------------------------------------------

// The file name of the program `stem`: "stem.exe" on Windows, `stem` elsewhere.
std::string program_file_name(std::string_view stem);
// The program file `name` as the system installs it for every user: on
// POSIX an executable file of that name in a folder of the PATH (an empty
// entry, the working folder, is no such place); on Windows none, since
// programs there live in folders of their own and are found by their path.
std::optional<std::string> find_installed_program(std::string_view name);
// Whether the file `path` is one this system can start as a program, told
// from the file alone without starting it: on Windows an executable image
// (it begins with "MZ"); elsewhere a file we may execute that is an ELF
// image, or a script ("#!") whose interpreter we may execute. A file that
// cannot be read is none. Never raises.
bool is_program_file(const std::string& path) noexcept;

// ---- child processes -------------------------------------------------------
// argv[0] is the program. No shell in between: on Windows the arguments are
// joined by windows_command_line(), elsewhere passed one by one. Input is the
// null device unless run_captured is given a text for it. A program that
// cannot be started raises FileSystemError.

struct CapturedRun {
    int exit_code = 0;
    bool timed_out = false;  // terminated and reaped after the time limit
    std::string out;         // the bytes of standard output, up to the limit
    std::string err;         // the bytes of standard error, up to the limit
    // What came past the limit, read and thrown away so that the child
    // never blocks on a full pipe.
    std::uint64_t out_dropped = 0;
    std::uint64_t err_dropped = 0;
};
struct CaptureOptions {
    // Written to the child's standard input while its outputs are drained,
    // then closed; a child that stops reading early is no error. Absent:
    // the null device.
    std::optional<std::string> input;
    // The child's working folder; absent: ours. A relative program path is
    // still taken from ours.
    std::optional<std::string> working_dir;
    // The most bytes of each output that are kept; the rest is dropped.
    std::size_t output_limit = SIZE_MAX;
};
// Both outputs captured separately and drained while waiting.
CapturedRun run_captured(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         const CaptureOptions& options = {});
// Outputs inherited, no time limit; returns the exit code as the system
// reports it: 128 + signal number for a child killed by a signal, and on
// Windows the unsigned 32-bit code, such as 3221225477 for 0xC0000005.
std::int64_t run_and_wait(const std::vector<std::string>& argv);
// Started and left running; argv[0] without a folder is searched on the PATH.
void start_detached(const std::vector<std::string>& argv);
// Opens a file with the application the desktop has for its type (the
// shell's default action on Windows, xdg-open elsewhere), and leaves it
// running; false when none could be started.
bool open_with_default_app(const std::string& path);

// The command line that the Microsoft C runtime splits back into `argv`
// (blanks, quotes and backslashes arrive whole). Pure; built everywhere.
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace quenwick::platform
