// The POSIX side of the platform layer (Linux is where the program is built
// and tested; Windows has its own file). Every failure becomes a
// FileSystemError with the C library's error number. Child processes are
// started with posix_spawn, never through a shell, and no descriptor of ours
// leaks into them: every descriptor is opened close-on-exec.
#include "platform/common.h"
#include "platform/file_lock.h"
#include "platform/interprocess_lock.h"
#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quenwick::platform {

namespace {

// A descriptor closed on scope exit; close errors of read-only ends are of
// no interest.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }  // the caller closes it
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes and reports the error a delayed write may surface only here.
    void close_checked(const std::string& path) {
        const int fd = std::exchange(fd_, -1);
        if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throw errno_error(errno, path);
    }

private:
    int fd_ = -1;
};

Fd open_fd(const std::string& path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw errno_error(errno, path);
    return Fd(fd);
}

void write_all(int fd, const char* data, std::size_t size, const std::string& path) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, std::min<std::size_t>(size, SSIZE_MAX));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw errno_error(errno, path);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Returns 0 at end of file.
std::size_t read_some(int fd, char* data, std::size_t size, const std::string& path) {
    for (;;) {
        const ssize_t n = ::read(fd, data, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw errno_error(errno, path);
    }
}

FileType type_of(mode_t mode) {
    if (S_ISREG(mode)) return FileType::regular;
    if (S_ISDIR(mode)) return FileType::directory;
    return FileType::other;
}

std::int64_t to_ns(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

struct Pipe {
    Fd read_end, write_end;
};

Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw errno_error(errno, std::nullopt);
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    if (argv.empty()) throw FileSystemError(EINVAL, std::nullopt, "No program to start", std::nullopt);
    std::vector<char*> out;
    out.reserve(argv.size() + 1);
    for (const std::string& arg : argv) out.push_back(const_cast<char*>(arg.c_str()));
    out.push_back(nullptr);
    return out;
}

// What every child gets: input from the null device, the default action
// for every signal we may ignore, and no blocked signals.
class SpawnSetup {
public:
    explicit SpawnSetup(short extra_flags = 0) {
        if (int rc = posix_spawn_file_actions_init(&actions_)) throw errno_error(rc, std::nullopt);
        if (int rc = posix_spawnattr_init(&attr_)) {
            posix_spawn_file_actions_destroy(&actions_);
            throw errno_error(rc, std::nullopt);
        }
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGQUIT);
        sigaddset(&defaults, SIGCHLD);
        posix_spawnattr_setsigmask(&attr_, &none);
        posix_spawnattr_setsigdefault(&attr_, &defaults);
        posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags);
        try {
            open_null(STDIN_FILENO, O_RDONLY);
        } catch (...) {
            posix_spawn_file_actions_destroy(&actions_);
            posix_spawnattr_destroy(&attr_);
            throw;
        }
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    void redirect(int fd, int target) { check(posix_spawn_file_actions_adddup2(&actions_, fd, target)); }
    void open_null(int target, int flags) {
        check(posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", flags, 0));
    }
    void change_dir(const std::string& dir) {
        // Checked here, so that a missing folder is named as such rather
        // than as a program that cannot be started.
        if (!is_directory(dir)) throw errno_error(ENOENT, dir);
        check(posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str()));
    }

    pid_t spawn(const std::vector<std::string>& argv, bool search_path) {
        std::vector<char*> args = c_argv(argv);
        pid_t pid = -1;
        // glibc reports a failed exec as the return value.
        const int rc = search_path ? posix_spawnp(&pid, args[0], &actions_, &attr_, args.data(), environ)
                                   : posix_spawn(&pid, args[0], &actions_, &attr_, args.data(), environ);
        if (rc != 0) throw errno_error(rc, argv[0]);
        return pid;
    }

private:
    static void check(int rc) {
        if (rc != 0) throw errno_error(rc, std::nullopt);
    }
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

int exit_code_of(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

int wait_blocking(pid_t pid) {
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) throw errno_error(errno, std::nullopt);
    }
    return wstatus;
}

// True (and the status) when the child has ended.
bool wait_nohang(pid_t pid, int& wstatus) {
    for (;;) {
        const pid_t r = ::waitpid(pid, &wstatus, WNOHANG);
        if (r == pid) return true;
        if (r == 0) return false;
        if (errno != EINTR) throw errno_error(errno, std::nullopt);
    }
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#else
    (void)pid;
#endif
    return -1;
}

void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) throw errno_error(errno, std::nullopt);
}

// Reads what is there, keeping up to `limit` bytes; false at end of file.
bool drain(Fd& fd, std::string& into, std::size_t limit, std::uint64_t& dropped) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            detail::keep_output(into, buffer, static_cast<std::size_t>(n), limit, dropped);
            continue;
        }
        if (n == 0) {
            fd.reset();
            return false;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        fd.reset();
        return false;
    }
}

// Writes what the pipe takes of `input` from `written` on; false once all is
// written or the child has closed its end, and the pipe is then closed.
// SIGPIPE is held back meanwhile: a child that stops reading must not end us.
bool feed(Fd& fd, const std::string& input, std::size_t& written) {
    sigset_t pipe_signal, saved;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &saved);
    bool broken = false;
    while (written < input.size()) {
        const ssize_t n = ::write(fd.get(), input.data() + written, input.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        broken = true;  // EPIPE: what the child did not read, it did not want
        break;
    }
    if (broken) {
        // Take the signal this write raised before the mask is lifted, unless
        // one was already pending for another reason.
        sigset_t pending;
        sigpending(&pending);
        if (!sigismember(&saved, SIGPIPE) && sigismember(&pending, SIGPIPE)) {
            const timespec zero{0, 0};
            ::sigtimedwait(&pipe_signal, nullptr, &zero);
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (broken || written >= input.size()) {
        fd.reset();
        return false;
    }
    return true;
}

// Ends a child that outlasted its time: a short grace after SIGTERM, so
// that it may remove its own temporary files, then SIGKILL; always reaped.
void terminate_and_reap(pid_t pid) {
    int wstatus = 0;
    ::kill(pid, SIGTERM);
    const auto grace_end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < grace_end) {
        if (wait_nohang(pid, wstatus)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    wait_blocking(pid);
}

}  // namespace

// ---- file status -----------------------------------------------------------

FileStatus status(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw errno_error(errno, path);
    FileStatus out;
    out.type = type_of(st.st_mode);
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.mtime_ns = to_ns(st.st_mtim);
    return out;
}

bool exists(const std::string& path) noexcept {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_regular_file(const std::string& path) noexcept {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_read_only(const std::string& path) noexcept {
    if (::access(path.c_str(), F_OK) != 0) return false;
    return ::access(path.c_str(), W_OK) != 0 && (errno == EACCES || errno == EROFS || errno == EPERM);
}

bool is_unwritable_folder(const std::string& folder) noexcept {
    const std::string path = folder.empty() ? "." : folder;
    if (!is_directory(path)) return false;
    return ::access(path.c_str(), W_OK | X_OK) != 0 && (errno == EACCES || errno == EROFS || errno == EPERM);
}

bool is_held_open(const std::string&) noexcept { return false; }

bool is_directory(const std::string& path) noexcept {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_symlink(const std::string& path) noexcept {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string real_path(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) throw errno_error(errno, path);
    return resolved.get();
}

std::string path_compare_form(std::string_view path) { return std::string(path); }

// ---- file operations -------------------------------------------------------

namespace {

// The bytes of `in` (whose status is `src`) into `out`, with its mode and
// times when so asked; `out` is closed, and its close checked.
void copy_contents(Fd& in, const struct stat& src, Fd& out, CopyMode mode, const std::string& from,
                   const std::string& to) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const std::size_t n = read_some(in.get(), buffer.data(), buffer.size(), from);
        if (n == 0) break;
        write_all(out.get(), buffer.data(), n, to);
    }
    if (mode == CopyMode::with_times_and_attributes) {
        if (::fchmod(out.get(), src.st_mode & 07777) != 0) throw errno_error(errno, to);
        const timespec times[2] = {src.st_atim, src.st_mtim};
        if (::futimens(out.get(), times) != 0) throw errno_error(errno, to);
    }
    out.close_checked(to);
}

}  // namespace

void copy_file(const std::string& from, const std::string& to, CopyMode mode) {
    detail::call_file_op_hook(FileOp::copy, from, to);
    Fd in = open_fd(from, O_RDONLY);
    struct stat src {};
    if (::fstat(in.get(), &src) != 0) throw errno_error(errno, from);
    if (S_ISDIR(src.st_mode)) throw errno_error(EISDIR, from);
    // Truncating the target would destroy the source when both are one file.
    struct stat dst {};
    if (::stat(to.c_str(), &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino)
        throw FileSystemError(EINVAL, std::nullopt, "Source and target are the same file", to);

    Fd out = open_fd(to, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    try {
        copy_contents(in, src, out, mode, from, to);
    } catch (...) {
        // The target was already truncated; a partial copy is worth nothing.
        out.reset();
        ::unlink(to.c_str());
        throw;
    }
}

void replace_file(const std::string& from, const std::string& to) {
    detail::call_file_op_hook(FileOp::replace, from, to);
    if (::rename(from.c_str(), to.c_str()) != 0) {
        const int e = errno;
        // Name the file the failure is about: mostly the target, but a
        // missing source is the source's fault.
        throw errno_error(e, (e == ENOENT && !exists(from)) ? from : to);
    }
}

void remove_file(const std::string& path) {
    detail::call_file_op_hook(FileOp::remove, path, path);
    if (::unlink(path.c_str()) != 0) throw errno_error(errno, path);
}

// A file's own mode never keeps it from being removed here; its folder's does.
void remove_own_file(const std::string& path) { remove_file(path); }

void create_directories(const std::string& path) {
    if (path.empty() || is_directory(path)) return;
    const std::string parent = parent_path(path);
    if (!parent.empty() && parent != path) create_directories(parent);
    if (::mkdir(path.c_str(), 0777) != 0) {
        const int e = errno;
        if (e == EEXIST && is_directory(path)) return;  // made meanwhile
        throw errno_error(e, path);
    }
}

std::vector<DirEntry> list_directory(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) throw errno_error(errno, path);
    std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
    std::vector<DirEntry> out;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) throw errno_error(errno, path);
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        FileType type = FileType::other;
        if (entry->d_type == DT_REG) {
            type = FileType::regular;
        } else if (entry->d_type == DT_DIR) {
            type = FileType::directory;
        } else if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            // Links are followed, as status() follows them.
            struct stat st {};
            if (::fstatat(::dirfd(dir), entry->d_name, &st, 0) == 0) type = type_of(st.st_mode);
        }
        out.push_back(DirEntry{name, type});
    }
    return out;
}

std::string read_file(const std::string& path) {
    Fd in = open_fd(path, O_RDONLY);
    struct stat st {};
    std::string out;
    if (::fstat(in.get(), &st) == 0 && S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    while (const std::size_t n = read_some(in.get(), buffer, sizeof buffer, path)) out.append(buffer, n);
    return out;
}

void write_file(const std::string& path, std::string_view bytes) {
    Fd out = open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    write_all(out.get(), bytes.data(), bytes.size(), path);
    out.close_checked(path);
}

// ---- forcing to disk --------------------------------------------------------
// fsync() returns once the file's data and its inode are on the device, and
// fdatasync() once its data and what reading them back needs (the size);
// Linux takes both on a descriptor opened read-only. A new name, a rename or
// a removal is in the folder's own data, which only an fsync() of the folder
// forces (the manual page of fsync(2) says so).

namespace {

void force(const std::string& path, int flags, bool data_only, bool folder) {
    Fd fd;
    try {
        fd = open_fd(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | flags);
    } catch (const FileSystemError& e) {
        // A folder we may change but not list cannot be opened to be forced.
        if (folder && (e.error_number() == EACCES || e.error_number() == EPERM)) return;
        throw;
    }
    int rc;
    do {
        rc = data_only ? ::fdatasync(fd.get()) : ::fsync(fd.get());
    } while (rc != 0 && errno == EINTR);
    // EINVAL: a file system or a special file that cannot be forced.
    if (rc != 0 && !(folder && (errno == EINVAL || errno == ENOTSUP))) throw errno_error(errno, path);
}

}  // namespace

void force_file(const std::string& path) { force(path, 0, false, false); }
void force_file_data(const std::string& path) { force(path, 0, true, false); }
void force_folder(const std::string& folder) { force(folder.empty() ? "." : folder, O_DIRECTORY, false, true); }

namespace detail {

std::uint64_t process_salt() { return static_cast<std::uint64_t>(::getpid()) << 32; }

std::string resolve_links(const std::string& path) {
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {  // the kernel's own limit
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        std::vector<char> buffer(static_cast<std::size_t>(st.st_size) + 2);
        ssize_t n;
        while ((n = ::readlink(current.c_str(), buffer.data(), buffer.size())) >= 0 &&
               static_cast<std::size_t>(n) == buffer.size())
            buffer.resize(buffer.size() * 2);  // changed meanwhile
        if (n < 0) throw errno_error(errno, current);
        const std::string target(buffer.data(), static_cast<std::size_t>(n));
        // A relative link is read from the link's own folder.
        current = (!target.empty() && target.front() == '/') ? target : join(parent_path(current), target);
    }
    throw errno_error(ELOOP, path);
}

// A writer holds an exclusive flock on its temporary file for as long as it
// exists under that name, so a file whose lock can be had is abandoned.
bool remove_abandoned_temp(const std::string& path) noexcept {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    Fd guard(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino)
        return false;
    return ::unlink(path.c_str()) == 0;
}

}  // namespace detail

void write_file_atomic(const std::string& path, std::string_view bytes) {
    const std::string target = detail::resolve_links(path);
    std::optional<struct stat> existing;
    if (struct stat st {}; ::lstat(target.c_str(), &st) == 0) {
        existing = st;
    } else if (errno != ENOENT) {
        throw errno_error(errno, target);
    }
    // Only a regular file is replaced: a device node, a FIFO or a folder at
    // the name stays what it is. A link is followed only to a file that is
    // there: a dangling one would have the file made wherever it points.
    if (existing && !S_ISREG(existing->st_mode))
        throw FileSystemError(S_ISDIR(existing->st_mode) ? EISDIR : EINVAL, std::nullopt, "Not a regular file", target);
    if (!existing && target != path)
        throw FileSystemError(ENOENT, std::nullopt, "A link that leads to no file", path);
    // Opened for writing as a plain write would open it: a file the user may
    // not write (its mode, a read-only mount) is refused here, not replaced
    // by the rename behind its back.
    if (existing) open_fd(target, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW).reset();

    const std::string folder = parent_path(target);
    Fd out;
    std::string temp;
    for (int attempt = 0;; ++attempt) {
        temp = join(folder, detail::atomic_temp_name(file_name(target), random_name()));
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            out = Fd(fd);
            // Held until the file is renamed or removed, so that a clean-up
            // of leftovers knows it is alive (where the file system has no
            // such locks, no clean-up can take one either). A clean-up that
            // removed the file before the lock was taken leaves it without
            // its name: then another name.
            while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
            }
            struct stat held {}, named {};
            if (::fstat(fd, &held) == 0 && ::lstat(temp.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
                held.st_dev == named.st_dev)
                break;
            out.reset();
            if (attempt >= 100) throw errno_error(EAGAIN, temp);
            continue;
        }
        if ((errno != EEXIST && errno != EINTR) || attempt >= 100) throw errno_error(errno, temp);
    }
    try {
        if (existing) {
            // The replacement takes the place of the file as it was: its
            // owner where we may give it (a group we belong to, or as root),
            // then its permission bits, which a change of owner may clear.
            // A file that becomes ours gets no set-user or set-group bit.
            mode_t mode = existing->st_mode & 07777;
            if ((existing->st_uid != ::geteuid() || existing->st_gid != ::getegid()) &&
                ::fchown(out.get(), existing->st_uid, existing->st_gid) != 0)
                mode &= 0777;
            if (::fchmod(out.get(), mode) != 0) throw errno_error(errno, temp);
        }
        write_all(out.get(), bytes.data(), bytes.size(), temp);
        if (::fsync(out.get()) != 0) throw errno_error(errno, temp);
        detail::call_file_op_hook(FileOp::replace, temp, target);
        if (::rename(temp.c_str(), target.c_str()) != 0) throw errno_error(errno, target);
        out.reset();  // only now: the lock lasts as long as the name; fsync has reported any write error
    } catch (...) {
        out.reset();
        ::unlink(temp.c_str());
        throw;
    }
}

std::string make_unique_temp_file(std::string_view suffix) {
    std::string name = join(temp_dir(), "quenwick-XXXXXX");
    name += suffix;
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    const int fd = ::mkostemps(buffer.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) throw errno_error(errno, name);
    ::close(fd);
    return std::string(buffer.data());
}

namespace {

// O_EXCL already refuses a link at the name; O_NOFOLLOW says so twice.
Fd create_new_fd(const std::string& path) {
    return open_fd(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0666);
}

}  // namespace

std::FILE* create_new_file(const std::string& path) {
    Fd fd = create_new_fd(path);
    std::FILE* file = ::fdopen(fd.get(), "wb");
    if (!file) {
        const int e = errno;
        fd.reset();
        ::unlink(path.c_str());
        throw errno_error(e, path);
    }
    fd.release();
    return file;
}

std::FILE* open_own_file_for_append(const std::string& path) {
    Fd fd;
    try {
        // Non-blocking, so that a FIFO at the name does not wait for a reader.
        fd = open_fd(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0666);
    } catch (const FileSystemError& e) {
        if (e.error_number() == ELOOP) throw errno_error(EEXIST, path);  // a link at the name
        throw;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw errno_error(EEXIST, path);
    std::FILE* file = ::fdopen(fd.get(), "ab");
    if (!file) throw errno_error(errno, path);
    fd.release();
    return file;
}

std::intptr_t create_new_file_handle(const std::string& path) { return create_new_fd(path).release(); }

void close_file_handle(std::intptr_t handle) noexcept {
    if (handle >= 0) ::close(static_cast<int>(handle));
}

void write_new_file(const std::string& path, std::string_view bytes) {
    Fd out = create_new_fd(path);
    try {
        write_all(out.get(), bytes.data(), bytes.size(), path);
        out.close_checked(path);
    } catch (...) {
        out.reset();
        ::unlink(path.c_str());
        throw;
    }
}

void copy_to_new_file(const std::string& from, const std::string& to, CopyMode mode) {
    detail::call_file_op_hook(FileOp::copy, from, to);
    Fd in = open_fd(from, O_RDONLY);
    struct stat src {};
    if (::fstat(in.get(), &src) != 0) throw errno_error(errno, from);
    if (S_ISDIR(src.st_mode)) throw errno_error(EISDIR, from);
    Fd out = create_new_fd(to);
    try {
        copy_contents(in, src, out, mode, from, to);
    } catch (...) {
        out.reset();
        ::unlink(to.c_str());  // ours: it was made new above
        throw;
    }
}

bool name_taken(const std::string& path) noexcept {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void create_hard_link(const std::string& existing, const std::string& link) {
    if (::link(existing.c_str(), link.c_str()) != 0) throw errno_error(errno, link);
}

std::FILE* open_file(const std::string& path, const char* mode) {
    // "e": close-on-exec, so that no child inherits the stream.
    std::string with_cloexec = std::string(mode) + "e";
    std::FILE* file = std::fopen(path.c_str(), with_cloexec.c_str());
    if (!file) throw errno_error(errno, path);
    return file;
}

// ---- environment -----------------------------------------------------------

std::optional<std::string> get_env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

void set_env(const std::string& name, const std::string& value) {
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) throw errno_error(errno, name);
}

void unset_env(const std::string& name) {
    if (::unsetenv(name.c_str()) != 0) throw errno_error(errno, name);
}

std::optional<std::string> home_dir() {
    if (auto home = get_env("HOME"); home && !home->empty()) return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry {};
    passwd* result = nullptr;
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (!result || !result->pw_dir || !*result->pw_dir) return std::nullopt;
    return std::string(result->pw_dir);
}

std::string executable_path() {
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) throw errno_error(errno, "/proc/self/exe");
        if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
}

std::string temp_dir() {
    if (auto dir = get_env("TMPDIR"); dir && !dir->empty()) return *dir;
    return "/tmp";
}

std::string absolute_path(const std::string& path) {
    if (!path.empty() && path.front() == '/') return path;
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd) throw errno_error(errno, std::nullopt);
    return path.empty() ? std::string(cwd.get()) : join(cwd.get(), path);
}

// Programs take their command line as it is here: no code page narrows it.
std::optional<std::string> code_page_path(const std::string& path) { return path; }

LocalTime now_local() {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::tm local {};
    ::localtime_r(&now.tv_sec, &local);
    return LocalTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,   local.tm_hour,
                     local.tm_min,         local.tm_sec,     static_cast<int>(now.tv_nsec / 1'000'000)};
}

unsigned usable_cores() noexcept {
    const unsigned whole_machine = std::max(1u, std::thread::hardware_concurrency());
    // The kernel refuses a set smaller than its own (EINVAL), so a machine
    // with more than CPU_SETSIZE (1024) processors takes a larger one.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) break;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const bool read = ::sched_getaffinity(0, size, set) == 0;
        const int error = errno;
        const int count = read ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (read) return count > 0 ? static_cast<unsigned>(count) : whole_machine;
        if (error != EINVAL) break;
    }
    return whole_machine;
}

// ---- programs --------------------------------------------------------------

std::string program_file_name(std::string_view stem) { return std::string(stem); }

std::optional<std::string> find_installed_program(std::string_view name) {
    std::optional<std::string> path = get_env("PATH");
    if (!path) return std::nullopt;
    for (std::size_t start = 0; start <= path->size();) {
        std::size_t end = path->find(':', start);
        if (end == std::string::npos) end = path->size();
        // An empty entry would mean the working folder, which is not a place
        // to take a program from.
        if (end > start) {
            std::string candidate = join(std::string_view(*path).substr(start, end - start), name);
            if (is_regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

bool is_program_file(const std::string& path) noexcept {
    try {
        if (!is_regular_file(path) || ::access(path.c_str(), X_OK) != 0) return false;
        // The kernel reads at most this much of a script's first line.
        const std::string head = read_file_head(path, 256);
        if (head.starts_with("\x7f" "ELF")) return true;
        if (!head.starts_with("#!")) return false;  // posix_spawn runs no shell on anything else
        std::string_view line = std::string_view(head).substr(2);
        line = line.substr(0, line.find('\n'));
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) return false;
        line.remove_prefix(start);
        const std::string interpreter(line.substr(0, line.find_first_of(" \t")));
        return is_regular_file(interpreter) && ::access(interpreter.c_str(), X_OK) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

// ---- child processes -------------------------------------------------------

namespace {

// A child of run_captured and our ends of its pipes, in the three steps of
// a run: started, drained until it exits or the time is up, and, when the
// time is up, terminated. A child left running by an error meanwhile is
// killed and reaped.
class CapturedChild {
public:
    // Starts the child with both outputs, and its input when it is given
    // one, on pipes of ours.
    CapturedChild(const std::vector<std::string>& argv, const CaptureOptions& options) {
        Pipe out_pipe = make_pipe();
        Pipe err_pipe = make_pipe();
        Pipe in_pipe;
        if (options.input) in_pipe = make_pipe();
        {
            SpawnSetup setup;
            if (options.input) setup.redirect(in_pipe.read_end.get(), STDIN_FILENO);
            setup.redirect(out_pipe.write_end.get(), STDOUT_FILENO);
            setup.redirect(err_pipe.write_end.get(), STDERR_FILENO);
            std::vector<std::string> args = argv;
            if (options.working_dir) {
                setup.change_dir(*options.working_dir);
                // The program is found before the change of folder, as documented.
                if (!args.empty() && !args[0].empty()) args[0] = absolute_path(args[0]);
            }
            pid_ = setup.spawn(args, false);
        }
        // Only the child may hold the write ends, or end of file never comes;
        // likewise the read end of its input. They close with the pipes here.
        out_ = std::move(out_pipe.read_end);
        err_ = std::move(err_pipe.read_end);
        in_ = std::move(in_pipe.write_end);
        if (options.input) input_ = &*options.input;
        limit_ = options.output_limit;
        pidfd_ = Fd(open_pidfd(pid_));
    }
    CapturedChild(const CapturedChild&) = delete;
    CapturedChild& operator=(const CapturedChild&) = delete;
    ~CapturedChild() {
        if (exited_ || reaped_) return;
        ::kill(pid_, SIGKILL);
        int ignored;
        while (::waitpid(pid_, &ignored, 0) < 0 && errno == EINTR) {
        }
    }

    // Feeds the input and drains both outputs into `run` until the child
    // has exited (true) or `deadline` has passed (false).
    bool drain_until_exit_or(std::chrono::steady_clock::time_point deadline, CapturedRun& run) {
        set_nonblocking(out_.get());
        set_nonblocking(err_.get());
        if (in_) {
            set_nonblocking(in_.get());
            feed(in_, *input_, input_written_);
        }
        for (;;) {
            if (!exited_) exited_ = wait_nohang(pid_, wstatus_);
            if (exited_) {
                in_.reset();
                // What the child wrote is in the pipes; a descendant that
                // still holds them open must not keep us waiting.
                if (out_) drain(out_, run.out, limit_, run.out_dropped);
                if (err_) drain(err_, run.err, limit_, run.err_dropped);
                return true;
            }
            const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (remaining.count() <= 0) return false;
            wait_for_pipes(remaining, run);
        }
    }

    // After the deadline: our ends of the pipes closed, the child ended and reaped.
    void terminate() {
        out_.reset();
        err_.reset();
        in_.reset();
        terminate_and_reap(pid_);
        reaped_ = true;
    }

    int exit_code() const { return exit_code_of(wstatus_); }

private:
    // One wait of at most `remaining` for a pipe that is ready or the end
    // of the child, and what the pipes then hold or take.
    void wait_for_pipes(std::chrono::milliseconds remaining, CapturedRun& run) {
        pollfd fds[4];
        int count = 0;
        int out_index = -1, err_index = -1, in_index = -1;
        if (out_) {
            out_index = count;
            fds[count++] = pollfd{out_.get(), POLLIN, 0};
        }
        if (err_) {
            err_index = count;
            fds[count++] = pollfd{err_.get(), POLLIN, 0};
        }
        if (in_) {
            in_index = count;
            fds[count++] = pollfd{in_.get(), POLLOUT, 0};
        }
        if (pidfd_) fds[count++] = pollfd{pidfd_.get(), POLLIN, 0};
        // Without a process descriptor the end of the child is noticed
        // by looking again at short intervals.
        long wait_ms = remaining.count();
        if (!pidfd_) wait_ms = std::min<long>(wait_ms, (out_ || err_ || in_) ? 50 : 5);
        const int ready = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(std::min<long>(wait_ms, INT_MAX)));
        if (ready < 0) {
            if (errno == EINTR) return;
            throw errno_error(errno, std::nullopt);
        }
        if (out_index >= 0 && fds[out_index].revents) drain(out_, run.out, limit_, run.out_dropped);
        if (err_index >= 0 && fds[err_index].revents) drain(err_, run.err, limit_, run.err_dropped);
        if (in_index >= 0 && fds[in_index].revents) feed(in_, *input_, input_written_);
    }

    pid_t pid_ = -1;
    Fd out_, err_, in_, pidfd_;
    const std::string* input_ = nullptr;
    std::size_t input_written_ = 0;
    std::size_t limit_ = SIZE_MAX;
    int wstatus_ = 0;
    bool exited_ = false;
    bool reaped_ = false;
};

}  // namespace

CapturedRun run_captured(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         const CaptureOptions& options) {
    CapturedChild child(argv, options);
    CapturedRun run;
    if (!child.drain_until_exit_or(std::chrono::steady_clock::now() + timeout, run)) {
        child.terminate();
        run.timed_out = true;
        run.exit_code = -1;
        return run;
    }
    run.exit_code = child.exit_code();
    return run;
}

std::int64_t run_and_wait(const std::vector<std::string>& argv) {
    SpawnSetup setup;
    const pid_t pid = setup.spawn(argv, false);
    return exit_code_of(wait_blocking(pid));
}

void start_detached(const std::vector<std::string>& argv) {
    // Its own session, so that the terminal's signals meant for us leave it
    // alone; a detached thread reaps it, so that no zombie remains while we
    // live (after we end, init does).
    SpawnSetup setup(POSIX_SPAWN_SETSID);
    // Nor does it hold on to our outputs, which whoever started us may be
    // waiting to see closed.
    setup.open_null(STDOUT_FILENO, O_WRONLY);
    setup.open_null(STDERR_FILENO, O_WRONLY);
    const pid_t pid = setup.spawn(argv, true);
    try {
        std::thread([pid] {
            int ignored;
            while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // The program runs; without a thread it stays a zombie once it ends,
        // until we end. Not a reason to report that it did not start.
    }
}

bool open_with_default_app(const std::string& path) {
    try {
        start_detached({"xdg-open", path});
        return true;
    } catch (const FileSystemError&) {
        return false;
    }
}

// ---- lock files ------------------------------------------------------------

std::optional<FileLock> FileLock::try_lock(const std::string& path) {
    // Each retry follows a holder that let go meanwhile; a file system whose
    // file numbers do not stay put (some network mounts) must not keep us
    // here for ever, so the last attempt takes what it gets.
    for (int attempt = 1;; ++attempt) {
        const bool last = attempt == 8;
        // Read-only is enough for flock(), and opens a lock file left
        // read-only too.
        // Never through a link planted at the name, and only on a plain file.
        Fd fd = open_fd(path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
        if (struct stat st {}; ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
            throw FileSystemError(EINVAL, std::nullopt, "Not a regular file", path);
        int rc;
        do {
            rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            if (errno == EWOULDBLOCK) return std::nullopt;
            throw errno_error(errno, path);
        }
        // A holder removes the file before it lets go, so the lock just taken
        // may be on a file that no longer has this name, while a newcomer
        // locks a new file under it: only a lock on the file the name still
        // names counts.
        struct stat held = {};
        struct stat named = {};
        if (::fstat(fd.get(), &held) != 0) throw errno_error(errno, path);
        if (::stat(path.c_str(), &named) != 0) {
            if (errno == ENOENT && !last) continue;
            if (errno != ENOENT) throw errno_error(errno, path);
        } else if ((held.st_dev != named.st_dev || held.st_ino != named.st_ino) && !last) {
            continue;
        }
        return FileLock(path, fd.release());
    }
}

void FileLock::release() noexcept {
    if (handle_ == kNoHandle) return;
    // Removed while still locked, so nobody can take a lock on it that the
    // name no longer leads to; failing that, a leftover file blocks nobody.
    ::unlink(path_.c_str());
    ::close(static_cast<int>(handle_));
    handle_ = kNoHandle;
}

// ---- a lock taken in turn --------------------------------------------------

InterProcessLock::InterProcessLock(const std::string& path)
    : handle_(open_fd(path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644).release()) {}

InterProcessLock::~InterProcessLock() {
    if (handle_ != kNoHandle) ::close(static_cast<int>(handle_));  // lets go too
}

bool InterProcessLock::try_lock() {
    int rc;
    do {
        rc = ::flock(static_cast<int>(handle_), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return held_ = true;
    if (errno == EWOULDBLOCK) return false;
    throw errno_error(errno, std::nullopt);
}

void InterProcessLock::unlock() noexcept {
    if (std::exchange(held_, false)) ::flock(static_cast<int>(handle_), LOCK_UN);
}

}  // namespace quenwick::platform
