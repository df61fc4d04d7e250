// A lock that processes take in turn around a short piece of work on files
// they share, such as the log's append and rotation. Unlike FileLock it is
// waited for, and its file stays in place for good: a lock file that is
// never removed or renamed is one file for every process, so no process can
// ever lock a copy that the name no longer leads to. The operating system
// holds the lock, so a process that dies holding it lets go.
//
// POSIX: flock() on the file. Win32: LockFileEx() on its first byte, the
// file opened with full sharing so that any number of processes may hold it
// open at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

namespace quenwick::platform {

class InterProcessLock {
public:
    // Opens the lock file at `path`, creating it if needed; a read-only one
    // will do. Raises FileSystemError when it cannot be opened.
    explicit InterProcessLock(const std::string& path);

    InterProcessLock(InterProcessLock&& other) noexcept
        : handle_(std::exchange(other.handle_, kNoHandle)), held_(std::exchange(other.held_, false)) {}
    InterProcessLock& operator=(InterProcessLock&&) = delete;
    InterProcessLock(const InterProcessLock&) = delete;
    InterProcessLock& operator=(const InterProcessLock&) = delete;
    ~InterProcessLock();  // lets go and closes the file; never fails

    // Takes the lock, waiting while another holder (in this process, through
    // another InterProcessLock, or in another process) has it. False when it
    // was not free within `patience`, so that a holder that hangs cannot
    // hang everyone else. Raises FileSystemError for a lock that fails
    // otherwise.
    bool lock(std::chrono::milliseconds patience);
    void unlock() noexcept;

private:
    // A descriptor on POSIX, a HANDLE on Win32; -1 is neither a valid
    // descriptor nor a handle that CreateFileW returns on success.
    static constexpr std::intptr_t kNoHandle = -1;

    bool try_lock();  // without waiting

    std::intptr_t handle_ = kNoHandle;
    bool held_ = false;
};

}  // namespace quenwick::platform
