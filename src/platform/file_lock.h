// An exclusive hold on a lock file, shared with every other process that asks
// for the same path. The operating system keeps the lock, not the file: it
// lets go when the holder ends in any way, a killed process included, so a
// lock file left on disk by a run that died never blocks the next one.
//
// POSIX: an flock() on the file, which is removed while still locked when
// the hold ends. Win32: the file opened with no sharing and deleted when its
// handle closes, which Windows also does for a killed process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace quenwick::platform {

class FileLock {
public:
    // Creates `path` if needed and takes the lock without waiting. Absent when
    // another holder, in this process or another, has it. Raises
    // FileSystemError when the file cannot be created or opened (a missing or
    // read-only folder), or when what has the name is a link or no regular
    // file: a link is never followed.
    static std::optional<FileLock> try_lock(const std::string& path);

    FileLock(FileLock&& other) noexcept
        : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, kNoHandle)) {}
    FileLock& operator=(FileLock&& other) noexcept {
        if (this != &other) {
            release();
            path_ = std::move(other.path_);
            handle_ = std::exchange(other.handle_, kNoHandle);
        }
        return *this;
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    // Removes the lock file and lets go of the lock; never fails.
    ~FileLock() { release(); }

    const std::string& path() const noexcept { return path_; }

private:
    // A descriptor on POSIX, a HANDLE on Win32; -1 is neither a valid
    // descriptor nor a handle that CreateFileW returns on success.
    static constexpr std::intptr_t kNoHandle = -1;

    FileLock(std::string path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
    void release() noexcept;

    std::string path_;
    std::intptr_t handle_ = kNoHandle;
};

}  // namespace quenwick::platform
