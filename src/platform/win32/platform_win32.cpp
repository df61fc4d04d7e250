// The Win32 side of the platform layer. Paths and texts are UTF-8 in the
// rest of the program and wide characters here, converted at each call.
// A failed Win32 call becomes a FileSystemError with the Win32 code and the
// error number into which the Microsoft C runtime translates it, so that the
// rest of the program can treat a held file the same way whichever call met
// it. Child processes get exactly the handles meant for them.
#include "platform/common.h"
#include "platform/file_lock.h"
#include "platform/interprocess_lock.h"
#include "platform/platform.h"
#include "platform/wide_text.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cwchar>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

namespace quenwick::platform {

std::wstring wide(std::string_view text) {
    if (text.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0);
    if (n <= 0)
        throw FileSystemError(EINVAL, ::GetLastError(), "The text is not valid UTF-8", std::string(text));
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                        nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                              nullptr);
    return out;
}

std::wstring wide_path(const std::string& path) {
    // UTF-8 never takes fewer bytes than UTF-16 units, so a shorter text is
    // short for Windows too. A long one is resolved by Windows itself first
    // (working folder, "." and "..", trailing dots and blanks), which the
    // extended form would skip.
    if (path.size() < 248) return wide(path);
    return wide(extended_length_path(absolute_path(path)));
}

namespace {

// ---- errors ----------------------------------------------------------------

// The Microsoft C runtime's translation of Win32 codes into error numbers
// (its _dosmaperr table): what _wfopen and friends would have reported.
int crt_errno_of(DWORD code) {
    struct Entry {
        DWORD code;
        int error_number;
    };
    static constexpr Entry kTable[] = {
        {ERROR_INVALID_FUNCTION, EINVAL},     {ERROR_FILE_NOT_FOUND, ENOENT},
        {ERROR_PATH_NOT_FOUND, ENOENT},       {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
        {ERROR_ACCESS_DENIED, EACCES},        {ERROR_INVALID_HANDLE, EBADF},
        {ERROR_ARENA_TRASHED, ENOMEM},        {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
        {ERROR_INVALID_BLOCK, ENOMEM},        {ERROR_BAD_ENVIRONMENT, E2BIG},
        {ERROR_BAD_FORMAT, ENOEXEC},          {ERROR_INVALID_ACCESS, EINVAL},
        {ERROR_INVALID_DATA, EINVAL},         {ERROR_INVALID_DRIVE, ENOENT},
        {ERROR_CURRENT_DIRECTORY, EACCES},    {ERROR_NOT_SAME_DEVICE, EXDEV},
        {ERROR_NO_MORE_FILES, ENOENT},        {ERROR_LOCK_VIOLATION, EACCES},
        {ERROR_BAD_NETPATH, ENOENT},          {ERROR_NETWORK_ACCESS_DENIED, EACCES},
        {ERROR_BAD_NET_NAME, ENOENT},         {ERROR_FILE_EXISTS, EEXIST},
        {ERROR_CANNOT_MAKE, EACCES},          {ERROR_FAIL_I24, EACCES},
        {ERROR_INVALID_PARAMETER, EINVAL},    {ERROR_NO_PROC_SLOTS, EAGAIN},
        {ERROR_DRIVE_LOCKED, EACCES},         {ERROR_BROKEN_PIPE, EPIPE},
        {ERROR_DISK_FULL, ENOSPC},            {ERROR_INVALID_TARGET_HANDLE, EBADF},
        {ERROR_INVALID_LEVEL, EINVAL},        {ERROR_WAIT_NO_CHILDREN, ECHILD},
        {ERROR_CHILD_NOT_COMPLETE, ECHILD},   {ERROR_DIRECT_ACCESS_HANDLE, EBADF},
        {ERROR_NEGATIVE_SEEK, EINVAL},        {ERROR_SEEK_ON_DEVICE, EACCES},
        {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},     {ERROR_NOT_LOCKED, EACCES},
        {ERROR_BAD_PATHNAME, ENOENT},         {ERROR_MAX_THRDS_REACHED, EAGAIN},
        {ERROR_LOCK_FAILED, EACCES},          {ERROR_ALREADY_EXISTS, EEXIST},
        {ERROR_FILENAME_EXCED_RANGE, ENOENT}, {ERROR_NESTING_NOT_ALLOWED, EAGAIN},
        {ERROR_NOT_ENOUGH_QUOTA, ENOMEM},
    };
    for (const Entry& e : kTable)
        if (e.code == code) return e.error_number;
    // Write-protected medium, sharing violation, lock violation and the
    // other access-type codes.
    if (code >= ERROR_WRITE_PROTECT && code <= ERROR_SHARING_BUFFER_EXCEEDED) return EACCES;
    if (code >= ERROR_INVALID_STARTING_CODESEG && code <= ERROR_INFLOOP_IN_RELOC_CHAIN) return ENOEXEC;
    return EINVAL;
}

std::string system_message(DWORD code, const std::optional<std::string>& filename) {
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::unique_ptr<wchar_t, HLOCAL (*)(HLOCAL)> guard(buffer, ::LocalFree);
    std::wstring text = n > 0 && buffer ? std::wstring(buffer, n) : std::wstring();
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
        text.pop_back();
    if (text.empty()) return "Windows error " + std::to_string(code);
    return detail::fill_inserts(utf8(text), filename);
}

FileSystemError win_error(DWORD code, std::optional<std::string> filename,
                          std::source_location where = std::source_location::current()) {
    std::string message = system_message(code, filename);
    return FileSystemError(crt_errno_of(code), code, std::move(message), std::move(filename), where);
}

FileSystemError last_error(std::optional<std::string> filename,
                           std::source_location where = std::source_location::current()) {
    return win_error(::GetLastError(), std::move(filename), where);
}

// ---- handles ---------------------------------------------------------------

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            h_ = std::exchange(other.h_, nullptr);
        }
        return *this;
    }
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    HANDLE release() noexcept { return std::exchange(h_, nullptr); }  // the caller closes it
    explicit operator bool() const { return h_ != nullptr; }
    void reset() {
        if (h_) ::CloseHandle(h_);
        h_ = nullptr;
    }
    // Closes and reports the error a delayed write may surface only here.
    void close_checked(const std::string& path) {
        HANDLE h = std::exchange(h_, nullptr);
        if (h && !::CloseHandle(h)) throw last_error(path);
    }

private:
    HANDLE h_ = nullptr;
};

Handle open_handle(const std::string& path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                   SECURITY_ATTRIBUTES* security = nullptr) {
    Handle h(::CreateFileW(wide_path(path).c_str(), access, share, security, disposition, flags, nullptr));
    if (!h) throw last_error(path);
    return h;
}

void write_all(HANDLE h, const char* data, std::size_t size, const std::string& path) {
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(h, data, chunk, &written, nullptr)) throw last_error(path);
        data += written;
        size -= written;
    }
}

// Returns 0 at end of file.
DWORD read_some(HANDLE h, char* data, DWORD size, const std::string& path) {
    DWORD n = 0;
    if (!::ReadFile(h, data, size, &n, nullptr)) {
        if (::GetLastError() == ERROR_BROKEN_PIPE) return 0;
        throw last_error(path);
    }
    return n;
}

// ---- status ----------------------------------------------------------------

std::int64_t unix_ns(const FILETIME& t) {
    // FILETIME counts 100-ns ticks since 1601-01-01.
    constexpr std::int64_t kTicksTo1970 = 116444736000000000LL;
    const std::int64_t ticks =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    return (ticks - kTicksTo1970) * 100;
}

FileType type_of(DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileType::directory;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return FileType::other;
    return FileType::regular;
}

// A symbolic link or junction, as opposed to a reparse point that stands for
// the file itself (a cloud placeholder, say), which is not followed.
bool is_link(const std::wstring& path) {
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileW(path.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return false;
    ::FindClose(find);
    return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(data.dwReserved0);
}

// ---- child processes -------------------------------------------------------

bool has_folder_part(const std::string& program) {
    for (char c : program)
        if (is_separator(c) || c == ':') return true;
    return false;
}

// The handles a child gets as its standard input, output and error. Only
// these are inherited: they are listed explicitly, so that a handle another
// part of the program made inheritable does not leak into the child.
struct StdHandles {
    HANDLE input = nullptr, output = nullptr, error = nullptr;
};

std::mutex& spawn_mutex() {
    static std::mutex m;
    return m;
}

Handle inheritable_copy(HANDLE h) {
    if (!h || h == INVALID_HANDLE_VALUE) return Handle();
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return Handle();
    return Handle(copy);
}

Handle open_null_input() {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return open_handle("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0, &inherit);
}

Handle spawn(const std::vector<std::string>& argv, const StdHandles& std_handles, DWORD flags,
             const std::optional<std::string>& working_dir = std::nullopt) {
    if (argv.empty()) throw FileSystemError(EINVAL, std::nullopt, "No program to start", std::nullopt);
    std::wstring directory;
    if (working_dir) {
        // Checked here, so that a missing folder is named as such rather
        // than as a program that cannot be started.
        if (!is_directory(*working_dir)) throw win_error(ERROR_DIRECTORY, *working_dir);
        directory = wide(*working_dir);
    }
    std::wstring command = wide(windows_command_line(argv));
    std::vector<wchar_t> writable(command.begin(), command.end());
    writable.push_back(L'\0');
    // A program given with its folder is started exactly; a bare name is
    // looked up by Windows' own search.
    // A relative one is taken from our working folder whatever the child's.
    const std::wstring application = has_folder_part(argv[0]) ? wide(absolute_path(argv[0])) : std::wstring();

    HANDLE list[3];
    DWORD count = 0;
    for (HANDLE h : {std_handles.input, std_handles.output, std_handles.error}) {
        bool seen = false;
        for (DWORD i = 0; i < count; ++i) seen = seen || list[i] == h;
        if (h && !seen) list[count++] = h;
    }

    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof info;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = std_handles.input;
    info.StartupInfo.hStdOutput = std_handles.output;
    info.StartupInfo.hStdError = std_handles.error;

    std::vector<char> attribute_storage;
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attribute_storage.resize(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
    bool have_list = count > 0 && size > 0 && ::InitializeProcThreadAttributeList(attributes, 1, 0, &size);
    if (have_list &&
        !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list, count * sizeof(HANDLE),
                                     nullptr, nullptr)) {
        ::DeleteProcThreadAttributeList(attributes);
        have_list = false;
    }
    if (have_list) {
        info.lpAttributeList = attributes;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    } else {
        info.StartupInfo.cb = sizeof info.StartupInfo;
    }

    PROCESS_INFORMATION process{};
    BOOL ok;
    DWORD code = 0;
    {
        std::lock_guard lock(spawn_mutex());
        ok = ::CreateProcessW(application.empty() ? nullptr : application.c_str(), writable.data(), nullptr, nullptr,
                              count > 0 ? TRUE : FALSE, flags | CREATE_UNICODE_ENVIRONMENT, nullptr,
                              directory.empty() ? nullptr : directory.c_str(), &info.StartupInfo, &process);
        if (!ok) code = ::GetLastError();
    }
    if (have_list) ::DeleteProcThreadAttributeList(attributes);
    if (!ok) throw win_error(code, argv[0]);
    ::CloseHandle(process.hThread);
    return Handle(process.hProcess);
}

// Cancels the overlapped read or write pending on `pipe`, if any, and waits
// until the system is done with `overlapped` and its buffer, which may then
// go.
void cancel_pending(HANDLE pipe, OVERLAPPED& overlapped, bool& pending) {
    if (!pending) return;
    DWORD n = 0;
    ::CancelIoEx(pipe, &overlapped);
    ::GetOverlappedResult(pipe, &overlapped, &n, TRUE);
    pending = false;
}

// One end of a captured output: an overlapped named pipe, so that one
// thread can wait on both outputs and the child at once.
struct Capture {
    Handle pipe;
    Handle event;
    OVERLAPPED overlapped{};
    std::vector<char> buffer = std::vector<char>(65536);
    std::string* into = nullptr;
    std::uint64_t* dropped = nullptr;
    std::size_t limit = SIZE_MAX;
    bool pending = false;
    bool open = true;

    void keep(DWORD n) { detail::keep_output(*into, buffer.data(), n, limit, *dropped); }

    // Starts reads until one is pending or the pipe has ended.
    void start() {
        while (open && !pending) {
            overlapped = OVERLAPPED{};
            overlapped.hEvent = event.get();
            if (::ReadFile(pipe.get(), buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &overlapped)) {
                // Done at once; the count is the overlapped result's.
                DWORD n = 0;
                if (::GetOverlappedResult(pipe.get(), &overlapped, &n, FALSE))
                    keep(n);
                else
                    open = false;
                continue;
            }
            const DWORD code = ::GetLastError();
            if (code == ERROR_IO_PENDING)
                pending = true;
            else
                open = false;  // ERROR_BROKEN_PIPE: the writers are gone
        }
    }
    void finish() {
        DWORD n = 0;
        pending = false;
        if (::GetOverlappedResult(pipe.get(), &overlapped, &n, FALSE))
            keep(n);
        else
            open = false;
    }
    void cancel() {
        cancel_pending(pipe.get(), overlapped, pending);
        open = false;
    }
};

// The child's standard input fed from a text: an overlapped pipe too, so
// that writing never blocks the draining of the outputs.
struct Feed {
    Handle pipe;
    Handle event;
    OVERLAPPED overlapped{};
    const std::string* input = nullptr;
    std::size_t written = 0;
    bool pending = false;

    bool open() const { return static_cast<bool>(pipe); }
    // Starts writes until one is pending; closes the pipe once all is
    // written, so that the child meets end of file.
    void start() {
        while (open() && !pending) {
            if (written >= input->size()) {
                pipe.reset();
                return;
            }
            overlapped = OVERLAPPED{};
            overlapped.hEvent = event.get();
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(input->size() - written, 65536));
            if (::WriteFile(pipe.get(), input->data() + written, chunk, nullptr, &overlapped)) {
                finish();
                continue;
            }
            if (::GetLastError() == ERROR_IO_PENDING)
                pending = true;
            else
                pipe.reset();  // ERROR_NO_DATA: the child closed its end and wants no more
        }
    }
    void finish() {
        DWORD n = 0;
        pending = false;
        if (::GetOverlappedResult(pipe.get(), &overlapped, &n, FALSE))
            written += n;
        else
            pipe.reset();
    }
    void cancel() {
        cancel_pending(pipe.get(), overlapped, pending);
        pipe.reset();
    }
};

// The server end (ours, overlapped) and the client end (the child's,
// inheritable) of a fresh one-way pipe, towards us or towards the child.
enum class Towards { us, child };
std::pair<Handle, Handle> make_child_pipe(Towards direction) {
    static std::atomic<unsigned> counter{0};
    const std::wstring name = wide("\\\\.\\pipe\\quenwick-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                   std::to_string(counter.fetch_add(1)) + "-" + random_name());
    const bool inbound = direction == Towards::us;
    Handle server(::CreateNamedPipeW(
        name.c_str(), (inbound ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, inbound ? 0 : 65536,
        inbound ? 65536 : 0, 0, nullptr));
    if (!server) throw last_error(std::nullopt);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    Handle client(::CreateFileW(name.c_str(), inbound ? GENERIC_WRITE : GENERIC_READ, 0, &inherit, OPEN_EXISTING, 0,
                                nullptr));
    if (!client) throw last_error(std::nullopt);
    return {std::move(server), std::move(client)};
}

}  // namespace

// ---- file status -----------------------------------------------------------

FileStatus status(const std::string& path) {
    const std::wstring w = wide_path(path);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data)) throw last_error(path);
    FileStatus out;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && is_link(w)) {
        // Follow the link: the status is the target's.
        Handle h = open_handle(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
        BY_HANDLE_FILE_INFORMATION info;
        if (!::GetFileInformationByHandle(h.get(), &info)) throw last_error(path);
        out.type = type_of(info.dwFileAttributes);
        out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
        out.attributes = info.dwFileAttributes;
        out.mtime_ns = unix_ns(info.ftLastWriteTime);
        return out;
    }
    out.type = type_of(data.dwFileAttributes);
    out.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    out.attributes = data.dwFileAttributes;
    out.mtime_ns = unix_ns(data.ftLastWriteTime);
    return out;
}

bool exists(const std::string& path) noexcept {
    try {
        return status(path).type != FileType::missing;
    } catch (...) {
        return false;
    }
}

bool is_regular_file(const std::string& path) noexcept {
    try {
        return status(path).type == FileType::regular;
    } catch (...) {
        return false;
    }
}

namespace {

// Whether an open of the existing `path` for `access`, sharing everything
// and with `flags`, fails with one of the two codes given; it changes
// nothing.
bool open_refused(const std::string& path, DWORD access, DWORD flags, DWORD code_a, DWORD code_b) {
    Handle h(::CreateFileW(wide_path(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, flags, nullptr));
    if (h) return false;
    const DWORD code = ::GetLastError();
    return code == code_a || code == code_b;
}

}  // namespace

bool is_read_only(const std::string& path) noexcept {
    try {
        const std::wstring w = wide_path(path);
        const DWORD attributes = ::GetFileAttributesW(w.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
        if (attributes & FILE_ATTRIBUTE_READONLY) return true;
        // Asking for the right to write, sharing everything: only the access
        // rules (or a write-protected medium) refuse that, never a holder.
        return open_refused(path, FILE_WRITE_DATA, FILE_ATTRIBUTE_NORMAL, ERROR_ACCESS_DENIED, ERROR_WRITE_PROTECT);
    } catch (...) {
        return false;
    }
}

bool is_unwritable_folder(const std::string& folder) noexcept {
    try {
        const std::string path = folder.empty() ? "." : folder;
        if (!is_directory(path)) return false;
        // The right to add a file, asked of the folder itself: nothing is made.
        return open_refused(path, FILE_ADD_FILE, FILE_FLAG_BACKUP_SEMANTICS, ERROR_ACCESS_DENIED, ERROR_WRITE_PROTECT);
    } catch (...) {
        return false;
    }
}

bool is_held_open(const std::string& path) noexcept {
    try {
        // The right to delete, which a holder that shares no deletion denies.
        return open_refused(path, DELETE, FILE_ATTRIBUTE_NORMAL, ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION);
    } catch (...) {
        return false;
    }
}

bool is_directory(const std::string& path) noexcept {
    try {
        return status(path).type == FileType::directory;
    } catch (...) {
        return false;
    }
}

bool is_symlink(const std::string& path) noexcept {
    try {
        return is_link(wide_path(path));
    } catch (...) {
        return false;
    }
}

std::string real_path(const std::string& path) {
    // Opening follows every link; the handle then knows the file's one name.
    Handle h = open_handle(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    std::wstring out(32768, L'\0');  // room for the longest path there is
    DWORD n = ::GetFinalPathNameByHandleW(h.get(), out.data(), static_cast<DWORD>(out.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 && ::GetLastError() == ERROR_MORE_DATA) {
        // Wine's answer for any path past MAX_PATH, whatever the buffer.
        // Wine makes no links of its own, so the whole path with its short
        // names made long is the file's one name there.
        const std::wstring whole = wide_path(absolute_path(path));
        n = ::GetLongPathNameW(whole.c_str(), out.data(), static_cast<DWORD>(out.size()));
    }
    if (n == 0 || n >= out.size()) throw last_error(path);
    out.resize(n);
    // The answer is an extended-length path: "\\?\C:\..." or "\\?\UNC\server\...".
    if (out.starts_with(L"\\\\?\\UNC\\")) return utf8(L"\\\\" + out.substr(8));
    if (out.starts_with(L"\\\\?\\")) return utf8(out.substr(4));
    return utf8(out);
}

std::string path_compare_form(std::string_view path) {
    // The invariant upper case is the nearest to the table NTFS compares by.
    const std::wstring w = wide(path);
    if (w.empty()) return {};
    const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, w.c_str(), static_cast<int>(w.size()),
                                  nullptr, 0, nullptr, nullptr, 0);
    if (n <= 0) return std::string(path);
    std::wstring upper(static_cast<std::size_t>(n), L'\0');
    ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, w.c_str(), static_cast<int>(w.size()), upper.data(), n,
                    nullptr, nullptr, 0);
    return utf8(upper);
}

// ---- file operations -------------------------------------------------------

namespace {

// The error of a CopyFile call that failed with `code`, naming the file that
// was in the way: the source when it cannot be opened as a copy opens it,
// else the target.
FileSystemError copy_error(DWORD code, const std::string& from, const std::string& to) {
    Handle probe(
        ::CreateFileW(wide_path(from).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    return win_error(code, probe ? to : from);
}

// Copies `in` into `out`, the target this call just made or truncated at
// `to`, and closes it. A copy cut short is removed: it is worth nothing.
void copy_contents(Handle& in, Handle& out, const std::string& from, const std::string& to) {
    try {
        std::vector<char> buffer(1 << 20);
        while (const DWORD n = read_some(in.get(), buffer.data(), static_cast<DWORD>(buffer.size()), from))
            write_all(out.get(), buffer.data(), n, to);
        out.close_checked(to);
    } catch (...) {
        out.reset();
        ::DeleteFileW(wide_path(to).c_str());
        throw;
    }
}

}  // namespace

void copy_file(const std::string& from, const std::string& to, CopyMode mode) {
    detail::call_file_op_hook(FileOp::copy, from, to);
    if (mode == CopyMode::with_times_and_attributes) {
        // CopyFileW keeps the times, the attributes and the alternate data
        // streams, and refuses to copy a file onto itself.
        if (::CopyFileW(wide_path(from).c_str(), wide_path(to).c_str(), FALSE)) return;
        throw copy_error(::GetLastError(), from, to);
    }
    Handle in = open_handle(from, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
    // Sharing nothing, the target's open also fails when it is the source.
    Handle out = open_handle(to, GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    copy_contents(in, out, from, to);
}

void replace_file(const std::string& from, const std::string& to) {
    detail::call_file_op_hook(FileOp::replace, from, to);
    if (::MoveFileExW(wide_path(from).c_str(), wide_path(to).c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return;
    const DWORD code = ::GetLastError();
    const bool source_missing = (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) && !exists(from);
    throw win_error(code, source_missing ? from : to);
}

void remove_file(const std::string& path) {
    detail::call_file_op_hook(FileOp::remove, path, path);
    if (!::DeleteFileW(wide_path(path).c_str())) throw last_error(path);
}

namespace {

// Whether a write or a deletion of a file with these attributes was refused
// (`code`) for its read-only mark alone, which the program may clear on a
// file of its own.
bool refused_for_its_read_only_mark(DWORD code, DWORD attributes) {
    return code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) == FILE_ATTRIBUTE_READONLY;
}

}  // namespace

void remove_own_file(const std::string& path) {
    detail::call_file_op_hook(FileOp::remove, path, path);
    const std::wstring w = wide_path(path);
    if (::DeleteFileW(w.c_str())) return;
    const DWORD code = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(w.c_str());
    if (!refused_for_its_read_only_mark(code, attributes)) throw win_error(code, path);
    if (!::SetFileAttributesW(w.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) throw win_error(code, path);
    if (::DeleteFileW(w.c_str())) return;
    const DWORD second = ::GetLastError();
    ::SetFileAttributesW(w.c_str(), attributes);  // what stays keeps its mark
    throw win_error(second, path);
}

void create_directories(const std::string& path) {
    if (path.empty() || is_directory(path)) return;
    const std::string parent = parent_path(path);
    if (!parent.empty() && parent != path) create_directories(parent);
    if (!::CreateDirectoryW(wide_path(path).c_str(), nullptr)) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_ALREADY_EXISTS && is_directory(path)) return;
        throw win_error(code, path);
    }
}

std::vector<DirEntry> list_directory(const std::string& path) {
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileExW(wide_path(join(path, "*")).c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                     nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND && is_directory(path)) return {};
        throw win_error(code, path);
    }
    std::unique_ptr<void, BOOL (*)(HANDLE)> guard(find, ::FindClose);
    std::vector<DirEntry> out;
    do {
        const std::string name = utf8(data.cFileName);
        if (name == "." || name == "..") continue;
        FileType type = type_of(data.dwFileAttributes);
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(data.dwReserved0)) {
            try {
                type = status(join(path, name)).type;
            } catch (const FileSystemError&) {
                type = FileType::other;  // a dangling link
            }
        }
        out.push_back(DirEntry{name, type});
    } while (::FindNextFileW(find, &data));
    const DWORD code = ::GetLastError();
    if (code != ERROR_NO_MORE_FILES) throw win_error(code, path);
    return out;
}

std::string read_file(const std::string& path) {
    Handle in = open_handle(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN);
    std::string out;
    LARGE_INTEGER size;
    if (::GetFileSizeEx(in.get(), &size) && size.QuadPart > 0) out.reserve(static_cast<std::size_t>(size.QuadPart));
    char buffer[65536];
    while (const DWORD n = read_some(in.get(), buffer, sizeof buffer, path)) out.append(buffer, n);
    return out;
}

void write_file(const std::string& path, std::string_view bytes) {
    Handle out = open_handle(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    write_all(out.get(), bytes.data(), bytes.size(), path);
    out.close_checked(path);
}

// ---- forcing to disk --------------------------------------------------------
// FlushFileBuffers writes "all the buffered information for a specified
// file" to the device, data and metadata both (the file system's flush,
// NtFlushBuffersFileEx with no flags, also has the device empty its own
// cache), and it needs a handle with GENERIC_WRITE. A folder's handle takes
// FILE_FLAG_BACKUP_SEMANTICS; flushed, the folder's own entries go to the
// disk on NTFS. A rename made with MOVEFILE_WRITE_THROUGH "does not return
// until the file is actually moved on the disk", but a removal has no such
// flag, hence the folder's flush.

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

void flush(const Handle& h, const std::string& path) {
    if (!::FlushFileBuffers(h.get())) throw last_error(path);
}

}  // namespace

void force_file(const std::string& path) {
    const std::wstring w = wide_path(path);
    Handle h(::CreateFileW(w.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) {
        const DWORD code = ::GetLastError();
        const DWORD attributes = ::GetFileAttributesW(w.c_str());
        if (!refused_for_its_read_only_mark(code, attributes)) throw win_error(code, path);
        // A read-only mark denies every write access: cleared for the open
        // alone, and put back at once (the handle keeps its access).
        if (!::SetFileAttributesW(w.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) throw win_error(code, path);
        h = Handle(::CreateFileW(w.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                 nullptr));
        const DWORD open_code = ::GetLastError();
        ::SetFileAttributesW(w.c_str(), attributes);
        if (!h) throw win_error(open_code, path);
    }
    flush(h, path);
}

// NTFS has no flush of the data alone through this interface.
void force_file_data(const std::string& path) { force_file(path); }

void force_folder(const std::string& folder) {
    const std::string path = folder.empty() ? "." : folder;
    Handle h(::CreateFileW(wide_path(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    DWORD code = h ? ERROR_SUCCESS : ::GetLastError();
    if (h && !::FlushFileBuffers(h.get())) code = ::GetLastError();
    // FAT and network drives refuse a folder's flush; their renames were
    // made with MOVEFILE_WRITE_THROUGH.
    if (code == ERROR_SUCCESS || code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED ||
        code == ERROR_INVALID_PARAMETER || code == ERROR_ACCESS_DENIED)
        return;
    throw win_error(code, path);
}

namespace detail {

std::uint64_t process_salt() {
    return (static_cast<std::uint64_t>(::GetCurrentProcessId()) << 32) ^ ::GetTickCount64();
}

std::string resolve_links(const std::string& path) {
    if (!is_link(wide_path(path))) return path;
    // The system follows the whole chain, relative links and junctions on
    // the way included; a dangling link fails here, and is not replaced.
    Handle h = open_handle(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    std::wstring final(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetFinalPathNameByHandleW(h.get(), final.data(), static_cast<DWORD>(final.size()),
                                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) throw last_error(path);
        if (n < final.size()) {
            final.resize(n);
            break;
        }
        final.resize(n);
    }
    // Without the "\\?\" (or "\\?\UNC") in front, as paths are written
    // everywhere else, while the path fits the classic limit.
    std::wstring plain = final;
    if (plain.starts_with(L"\\\\?\\UNC\\")) {
        plain = L"\\\\" + plain.substr(8);
    } else if (plain.starts_with(L"\\\\?\\")) {
        plain = plain.substr(4);
    }
    return utf8(plain.size() < MAX_PATH ? plain : final);
}

// A writer holds its temporary file open until it is in place, so an open
// that shares nothing, and deletes the file as it closes, succeeds only on
// an abandoned one.
bool remove_abandoned_temp(const std::string& path) noexcept {
    try {
        Handle h(::CreateFileW(wide_path(path).c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!h) return false;
        h.reset();
        return ::GetFileAttributesW(wide_path(path).c_str()) == INVALID_FILE_ATTRIBUTES;
    } catch (...) {
        return false;
    }
}

}  // namespace detail

void write_file_atomic(const std::string& path, std::string_view bytes) {
    const std::string target = detail::resolve_links(path);
    const std::wstring w_target = wide_path(target);
    const DWORD attributes = ::GetFileAttributesW(w_target.c_str());
    const bool existing = attributes != INVALID_FILE_ATTRIBUTES;
    if (!existing) {
        // Only a file that is not there may be written without the checks below.
        const DWORD code = ::GetLastError();
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) throw win_error(code, target);
    } else {
        // Refused as a plain write would refuse it, instead of being replaced
        // behind the user's back: a read-only file, a folder, a file whose
        // access rules deny us writing.
        if (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY))
            throw win_error(ERROR_ACCESS_DENIED, target);
        Handle probe = open_handle(target, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
        // Only a file on a disk is replaced, never a device a link leads to.
        if ((attributes & FILE_ATTRIBUTE_DEVICE) || ::GetFileType(probe.get()) != FILE_TYPE_DISK)
            throw FileSystemError(EINVAL, std::nullopt, "Not a regular file", target);
    }

    const std::string folder = parent_path(target);
    Handle out;
    std::string temp;
    for (int attempt = 0;; ++attempt) {
        temp = join(folder, detail::atomic_temp_name(file_name(target), random_name()));
        // Open for as long as it can be, so that a clean-up of leftovers
        // (remove_abandoned_temp) knows it is alive: until it is renamed, or
        // until just before ReplaceFileW, which refuses a replacement that
        // any other handle holds (Wine's too). Shared, so that the rename may
        // take it while it is open.
        out = Handle(::CreateFileW(wide_path(temp).c_str(), GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (out) break;
        const DWORD code = ::GetLastError();
        if (code != ERROR_FILE_EXISTS || attempt >= 100) throw win_error(code, temp);
    }
    const std::wstring w_temp = wide_path(temp);
    bool keep_temp = false;
    try {
        write_all(out.get(), bytes.data(), bytes.size(), temp);
        if (!::FlushFileBuffers(out.get())) throw last_error(temp);
        detail::call_file_op_hook(FileOp::replace, temp, target);
        if (!existing) {
            if (!::MoveFileExW(w_temp.c_str(), w_target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
                throw last_error(target);
            out.close_checked(target);
            return;
        }
        // ReplaceFileW gives the new content the old file's attributes,
        // security, creation time and short name. The attributes go on the
        // new file first as well, where a replace only renames (Wine).
        constexpr DWORD kSettable = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                    FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE |
                                    FILE_ATTRIBUTE_TEMPORARY;
        if (attributes & kSettable) ::SetFileAttributesW(w_temp.c_str(), attributes & kSettable);
        const std::wstring whole_target = wide_path(absolute_path(target));
        const std::wstring whole_temp = wide_path(absolute_path(temp));
        out.close_checked(temp);
        // Whole paths: Wine's ReplaceFileW fails on a bare file name
        // ("Directory name invalid").
        if (::ReplaceFileW(whole_target.c_str(), whole_temp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                           nullptr))
            return;
        const DWORD code = ::GetLastError();
        // This one means that the old file is already gone and the new one
        // still has its temporary name: only the rename is left to do, and
        // the temporary file is now the only copy. A program that opens
        // every new file for a moment (a scanner, a sync client) keeps it
        // from being renamed: that is waited out, as the locked-file retry
        // waits; should it last, the file stays under its temporary name.
        if (code == ERROR_UNABLE_TO_MOVE_REPLACEMENT &&
            ::GetFileAttributesW(w_target.c_str()) == INVALID_FILE_ATTRIBUTES) {
            for (int attempt = 1;; ++attempt) {
                if (::MoveFileExW(w_temp.c_str(), w_target.c_str(), MOVEFILE_WRITE_THROUGH)) return;
                const DWORD move = ::GetLastError();
                const bool held = move == ERROR_SHARING_VIOLATION || move == ERROR_LOCK_VIOLATION ||
                                  move == ERROR_ACCESS_DENIED;
                if (!held || attempt == 12) {
                    keep_temp = true;
                    throw win_error(move, temp);
                }
                ::Sleep(500);
            }
        }
        // Both files as they were: the old one could not be moved aside,
        // which a program that holds it open causes; said as such, so that
        // the caller waits for it.
        if (code == ERROR_UNABLE_TO_REMOVE_REPLACED && is_held_open(target))
            throw win_error(ERROR_SHARING_VIOLATION, target);
        throw win_error(code, target);
    } catch (...) {
        out.reset();
        if (!keep_temp) {
            ::SetFileAttributesW(w_temp.c_str(), FILE_ATTRIBUTE_NORMAL);
            ::DeleteFileW(w_temp.c_str());
        }
        throw;
    }
}

std::string make_unique_temp_file(std::string_view suffix) {
    const std::string folder = temp_dir();
    for (int attempt = 0;; ++attempt) {
        std::string name = join(folder, "quenwick-" + random_name());
        name += suffix;
        Handle h(::CreateFileW(wide_path(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                               nullptr));
        if (h) return name;
        const DWORD code = ::GetLastError();
        if (code != ERROR_FILE_EXISTS || attempt >= 100) throw win_error(code, name);
    }
}

namespace {

// CREATE_NEW fails on any name that is taken, and FILE_FLAG_OPEN_REPARSE_POINT
// keeps a link at it from being followed. Shared for reading and deleting,
// as a file the program writes for a while may be looked at meanwhile.
Handle create_new_handle(const std::string& path, DWORD access) {
    return open_handle(path, access, FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
}

}  // namespace

std::FILE* create_new_file(const std::string& path) {
    Handle h = create_new_handle(path, GENERIC_WRITE);
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.get()), _O_WRONLY | _O_BINARY);
    std::FILE* file = fd >= 0 ? ::_fdopen(fd, "wb") : nullptr;
    if (!file) {
        if (fd >= 0) {
            ::_close(fd);  // closes the handle too
            (void)h.release();
        }
        h.reset();
        ::DeleteFileW(wide_path(path).c_str());
        throw errno_error(errno != 0 ? errno : EINVAL, path);
    }
    (void)h.release();  // the stream owns it now
    return file;
}

std::FILE* open_own_file_for_append(const std::string& path) {
    Handle h = open_handle(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.get(), &info) || ::GetFileType(h.get()) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
        throw win_error(ERROR_FILE_EXISTS, path);
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.get()), _O_WRONLY | _O_APPEND | _O_BINARY);
    if (fd < 0) throw errno_error(errno != 0 ? errno : EINVAL, path);
    (void)h.release();  // the descriptor owns it now
    std::FILE* file = ::_fdopen(fd, "ab");
    if (!file) {
        ::_close(fd);
        throw errno_error(errno != 0 ? errno : EINVAL, path);
    }
    return file;
}

std::intptr_t create_new_file_handle(const std::string& path) {
    return reinterpret_cast<std::intptr_t>(create_new_handle(path, GENERIC_READ | GENERIC_WRITE).release());
}

void close_file_handle(std::intptr_t handle) noexcept {
    if (handle != -1 && handle != 0) ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

void write_new_file(const std::string& path, std::string_view bytes) {
    Handle out = create_new_handle(path, GENERIC_WRITE);
    try {
        write_all(out.get(), bytes.data(), bytes.size(), path);
        out.close_checked(path);
    } catch (...) {
        out.reset();
        ::DeleteFileW(wide_path(path).c_str());
        throw;
    }
}

void copy_to_new_file(const std::string& from, const std::string& to, CopyMode mode) {
    detail::call_file_op_hook(FileOp::copy, from, to);
    if (mode == CopyMode::with_times_and_attributes) {
        // COPY_FILE_FAIL_IF_EXISTS makes the target as CREATE_NEW does, and
        // a link at the target's name counts as a file that exists.
        BOOL cancel = FALSE;
        if (::CopyFileExW(wide_path(from).c_str(), wide_path(to).c_str(), nullptr, nullptr, &cancel,
                          COPY_FILE_FAIL_IF_EXISTS))
            return;
        throw copy_error(::GetLastError(), from, to);
    }
    Handle in = open_handle(from, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
    Handle out = create_new_handle(to, GENERIC_WRITE);
    copy_contents(in, out, from, to);
}

bool name_taken(const std::string& path) noexcept {
    try {
        // A dangling link still has its own attributes.
        if (::GetFileAttributesW(wide_path(path).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
        WIN32_FIND_DATAW data;
        HANDLE find = ::FindFirstFileW(wide_path(path).c_str(), &data);
        if (find == INVALID_HANDLE_VALUE) return false;
        ::FindClose(find);
        return true;
    } catch (...) {
        return false;
    }
}

void create_hard_link(const std::string& existing, const std::string& link) {
    if (!::CreateHardLinkW(wide_path(link).c_str(), wide_path(existing).c_str(), nullptr)) throw last_error(link);
}

std::FILE* open_file(const std::string& path, const char* mode) {
    // "N": not inherited by child processes.
    const std::wstring w_mode = wide(mode) + L"N";
    errno = 0;
    std::FILE* file = ::_wfopen(wide_path(path).c_str(), w_mode.c_str());
    if (!file) throw errno_error(errno != 0 ? errno : EINVAL, path);
    return file;
}

// ---- environment -----------------------------------------------------------
// The C runtime keeps a copy of the environment beside the process's own,
// which children inherit; both are changed together. Reading uses the
// process's own, which alone can tell an empty value from an unset one.

std::optional<std::string> get_env(const std::string& name) {
    const std::wstring w = wide(name);
    std::wstring value(256, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n = ::GetEnvironmentVariableW(w.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < value.size()) {
            value.resize(n);
            return utf8(value);
        }
        value.resize(n);
    }
}

void set_env(const std::string& name, const std::string& value) {
    const std::wstring w_name = wide(name);
    const std::wstring w_value = wide(value);
    if (name.empty() || name.find('=') != std::string::npos) throw errno_error(EINVAL, name);
    // The C runtime cannot hold an empty value (it deletes the variable).
    if (::_wputenv_s(w_name.c_str(), w_value.c_str()) != 0) throw errno_error(EINVAL, name);
    if (!::SetEnvironmentVariableW(w_name.c_str(), w_value.c_str())) throw last_error(name);
}

void unset_env(const std::string& name) {
    const std::wstring w_name = wide(name);
    if (name.empty() || name.find('=') != std::string::npos) throw errno_error(EINVAL, name);
    ::_wputenv_s(w_name.c_str(), L"");
    if (!::SetEnvironmentVariableW(w_name.c_str(), nullptr) && ::GetLastError() != ERROR_ENVVAR_NOT_FOUND)
        throw last_error(name);
}

std::optional<std::string> home_dir() {
    if (auto home = get_env("USERPROFILE"); home && !home->empty()) return home;
    wchar_t* folder = nullptr;
    const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &folder);
    std::unique_ptr<wchar_t, void (*)(void*)> guard(folder, ::CoTaskMemFree);
    if (FAILED(hr) || !folder || !*folder) return std::nullopt;
    return utf8(folder);
}

std::string executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) throw last_error(std::nullopt);
        if (n < buffer.size()) {
            buffer.resize(n);
            return utf8(buffer);
        }
        buffer.resize(buffer.size() * 2);  // truncated: a long path
    }
}

std::string temp_dir() {
    wchar_t buffer[MAX_PATH + 2];
    const DWORD n = ::GetTempPathW(MAX_PATH + 2, buffer);
    if (n == 0 || n > MAX_PATH + 1) throw last_error(std::nullopt);
    std::string out = utf8(std::wstring_view(buffer, n));
    if (out.size() > 3 && is_separator(out.back())) out.pop_back();
    return out;
}

std::string absolute_path(const std::string& path) {
    const std::wstring w = wide(path.empty() ? std::string(".") : path);
    const DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0) throw last_error(path);
    std::wstring out(n, L'\0');
    const DWORD m = ::GetFullPathNameW(w.c_str(), n, out.data(), nullptr);
    if (m == 0 || m >= n) throw last_error(path);
    out.resize(m);
    return utf8(out);
}

std::optional<std::string> code_page_path(const std::string& path) {
    const std::wstring w = wide(path);
    // Whether the ANSI code page holds every character: no stand-in ("?")
    // and no look-alike ("L" for "Ł").
    auto fits = [](const std::wstring& text) {
        if (text.empty() || ::GetACP() == CP_UTF8) return true;  // UTF-8 holds them all
        BOOL used_default = FALSE;
        const int n = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()),
                                            nullptr, 0, nullptr, &used_default);
        return n > 0 && !used_default;
    };
    if (fits(w)) return path;
    const DWORD n = ::GetShortPathNameW(w.c_str(), nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring short_form(n, L'\0');
    const DWORD m = ::GetShortPathNameW(w.c_str(), short_form.data(), n);
    if (m == 0 || m >= n) return std::nullopt;
    short_form.resize(m);
    // A part without a short name keeps its long one.
    if (!fits(short_form)) return std::nullopt;
    return utf8(short_form);
}

LocalTime now_local() {
    SYSTEMTIME t;
    ::GetLocalTime(&t);
    return LocalTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

unsigned usable_cores() noexcept {
    DWORD_PTR process = 0, system = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0)
        return static_cast<unsigned>(std::popcount(process));
    // Both masks are zero when the threads span several processor groups
    // (machines with more than 64 processors): count the groups' processors.
    std::vector<USHORT> groups(std::max<WORD>(1, ::GetActiveProcessorGroupCount()));
    USHORT count = static_cast<USHORT>(groups.size());
    unsigned total = 0;
    if (::GetProcessGroupAffinity(::GetCurrentProcess(), &count, groups.data())) {
        for (USHORT i = 0; i < count; ++i) total += ::GetActiveProcessorCount(groups[i]);
    }
    return total > 0 ? total : std::max(1u, std::thread::hardware_concurrency());
}

// ---- programs --------------------------------------------------------------

std::string program_file_name(std::string_view stem) { return std::string(stem) + ".exe"; }

// Windows programs are installed in folders of their own; a copy that
// happens to be on the PATH is not one the user chose for this program.
std::optional<std::string> find_installed_program(std::string_view) { return std::nullopt; }

// CreateProcessW starts only an executable image, whatever the file's name.
bool is_program_file(const std::string& path) noexcept {
    try {
        return is_regular_file(path) && read_file_head(path, 2) == "MZ";
    } catch (const std::exception&) {
        return false;
    }
}

// ---- child processes -------------------------------------------------------

namespace {

// A child of run_captured and our ends of its pipes, in the three steps of
// a run: started, drained until it exits or the time is up, and, when the
// time is up, terminated. Reads and writes in flight point into it, so it
// stays where it is made, and cancels them when it goes.
class CapturedChild {
public:
    // Starts the child with both outputs, and its input when it is given
    // one, on overlapped pipes of ours; the outputs are read into `run`.
    CapturedChild(const std::vector<std::string>& argv, const CaptureOptions& options, CapturedRun& run) {
        auto [out_server, out_client] = make_child_pipe(Towards::us);
        auto [err_server, err_client] = make_child_pipe(Towards::us);
        Handle input;
        if (options.input) {
            auto [in_server, in_client] = make_child_pipe(Towards::child);
            feed_.pipe = std::move(in_server);
            feed_.input = &*options.input;
            feed_.event = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
            if (!feed_.event) throw last_error(std::nullopt);
            input = std::move(in_client);
        } else {
            input = open_null_input();
        }
        process_ = spawn(argv, StdHandles{input.get(), out_client.get(), err_client.get()}, CREATE_NO_WINDOW,
                         options.working_dir);
        // Only the child may hold the write ends, or the pipes never end; the
        // same for the read end of its input.
        out_client.reset();
        err_client.reset();
        input.reset();

        streams_[0].pipe = std::move(out_server);
        streams_[0].into = &run.out;
        streams_[0].dropped = &run.out_dropped;
        streams_[1].pipe = std::move(err_server);
        streams_[1].into = &run.err;
        streams_[1].dropped = &run.err_dropped;
        for (Capture& c : streams_) {
            c.limit = options.output_limit;
            c.event = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
            if (!c.event) throw last_error(std::nullopt);
        }
        armed_ = true;
    }
    CapturedChild(const CapturedChild&) = delete;
    CapturedChild& operator=(const CapturedChild&) = delete;
    ~CapturedChild() {
        if (!armed_) return;
        streams_[0].cancel();
        streams_[1].cancel();
        feed_.cancel();
    }

    // Feeds the input and drains both outputs until the child has exited
    // and its pipes are empty (true) or `deadline` has passed (false).
    bool drain_until_exit_or(std::chrono::steady_clock::time_point deadline) {
        bool exited = false;
        for (;;) {
            for (Capture& c : streams_) c.start();
            if (exited)
                feed_.cancel();  // nobody left to read it
            else
                feed_.start();
            HANDLE waits[4];
            Capture* owners[4] = {nullptr, nullptr, nullptr, nullptr};
            DWORD count = 0;
            for (Capture& c : streams_)
                if (c.pending) {
                    owners[count] = &c;
                    waits[count++] = c.event.get();
                }
            const DWORD feed_index = feed_.pending ? count : MAXDWORD;
            if (feed_.pending) waits[count++] = feed_.event.get();
            if (exited && count == 0) return true;
            if (!exited) waits[count++] = process_.get();

            DWORD wait_ms;
            if (exited) {
                // The child is gone; what it wrote is already in the pipes. A
                // descendant that still holds them must not keep us waiting.
                wait_ms = 50;
            } else {
                const auto remaining =
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                wait_ms = remaining.count() <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(remaining.count(), INFINITE - 1));
            }
            const DWORD r = ::WaitForMultipleObjects(count, waits, FALSE, wait_ms);
            if (r == WAIT_TIMEOUT) return exited;
            if (r >= WAIT_OBJECT_0 + count) throw last_error(std::nullopt);
            const DWORD index = r - WAIT_OBJECT_0;
            if (owners[index])
                owners[index]->finish();
            else if (index == feed_index)
                feed_.finish();
            else
                exited = true;
        }
    }

    // After the deadline: the child ended, and waited for.
    void terminate() {
        ::TerminateProcess(process_.get(), 1);
        ::WaitForSingleObject(process_.get(), INFINITE);
    }

    int exit_code() const {
        DWORD code = 0;
        if (!::GetExitCodeProcess(process_.get(), &code)) throw last_error(std::nullopt);
        return static_cast<int>(code);
    }

private:
    Handle process_;
    Capture streams_[2];
    Feed feed_;
    bool armed_ = false;  // the pipes are ready for reads and writes
};

}  // namespace

CapturedRun run_captured(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         const CaptureOptions& options) {
    CapturedRun run;
    CapturedChild child(argv, options, run);
    if (!child.drain_until_exit_or(std::chrono::steady_clock::now() + timeout)) {
        child.terminate();
        run.timed_out = true;
        run.exit_code = -1;
        return run;
    }
    run.exit_code = child.exit_code();
    return run;
}

std::int64_t run_and_wait(const std::vector<std::string>& argv) {
    Handle input = open_null_input();
    Handle output = inheritable_copy(::GetStdHandle(STD_OUTPUT_HANDLE));
    Handle error = inheritable_copy(::GetStdHandle(STD_ERROR_HANDLE));
    Handle process = spawn(argv, StdHandles{input.get(), output.get(), error.get()}, 0);
    input.reset();
    output.reset();
    error.reset();
    if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) throw last_error(std::nullopt);
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) throw last_error(std::nullopt);
    return code;
}

void start_detached(const std::vector<std::string>& argv) {
    Handle input = open_null_input();
    spawn(argv, StdHandles{input.get(), nullptr, nullptr}, CREATE_NEW_PROCESS_GROUP);
}

bool open_with_default_app(const std::string& path) {
    // The shell may hand the file to an extension that needs COM on this
    // thread; a thread that has it already keeps it as it is.
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    // No verb: the default action of the file's type, as a double-click.
    const auto result = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, nullptr, wide(path).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (SUCCEEDED(com)) ::CoUninitialize();
    // Above 32 is success; the rest are the shell's error codes.
    return result > 32;
}

// ---- lock files ------------------------------------------------------------

std::optional<FileLock> FileLock::try_lock(const std::string& path) {
    // No sharing at all: while the handle is open every other open of the
    // file fails with a sharing violation, which is what "held" means. The
    // file goes away with the last handle, and Windows closes the handles of
    // a process that is killed. The handle is not inheritable, so a plug-in
    // started meanwhile does not keep the lock alive after us.
    // A link planted at the name is opened as itself, never followed.
    HANDLE h = ::CreateFileW(wide_path(path).c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT,
                             nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_SHARING_VIOLATION) return std::nullopt;
        throw win_error(code, path);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        ::CloseHandle(h);  // a planted link goes with the handle; what it led to is untouched
        throw FileSystemError(EINVAL, std::nullopt, "Not a regular file", path);
    }
    return FileLock(path, reinterpret_cast<std::intptr_t>(h));
}

void FileLock::release() noexcept {
    if (handle_ == kNoHandle) return;
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));  // deletes the file
    handle_ = kNoHandle;
}

// ---- a lock taken in turn --------------------------------------------------

// Full sharing: every process keeps its own handle open on the lock file for
// as long as it runs. Not inheritable, so a plug-in started meanwhile holds
// nothing of ours.
InterProcessLock::InterProcessLock(const std::string& path) {
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_READ, share, nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw last_error(path);
    handle_ = reinterpret_cast<std::intptr_t>(h);
}

InterProcessLock::~InterProcessLock() {
    if (handle_ != kNoHandle) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));  // lets go too
}

bool InterProcessLock::try_lock() {
    OVERLAPPED at = {};  // the first byte
    if (::LockFileEx(reinterpret_cast<HANDLE>(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1,
                     0, &at))
        return held_ = true;
    const DWORD code = ::GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return false;
    throw win_error(code, std::nullopt);
}

void InterProcessLock::unlock() noexcept {
    OVERLAPPED at = {};
    if (std::exchange(held_, false)) ::UnlockFileEx(reinterpret_cast<HANDLE>(handle_), 0, 1, 0, &at);
}

}  // namespace quenwick::platform
