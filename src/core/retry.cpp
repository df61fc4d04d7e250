// Retrying one file operation while another program holds the file. Only a
// lock error is retried; every other failure goes back to the caller at
// once and unchanged, so the caller can still tell a held file from a
// missing one and show the error's own text.
#include "core/retry.h"

#include "core/log.h"
#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

namespace quenwick::core {
namespace {

RetryPause& pause_function() {
    static RetryPause pause;
    return pause;
}

// The removals of _remove_quiet that failed in this run, in order.
std::vector<std::string>& leftovers() {
    static std::vector<std::string> files;
    return files;
}

void pause_between_attempts() {
    const auto delay = std::chrono::milliseconds(static_cast<long long>(FILE_OP_RETRY_DELAY * 1000));
    if (const RetryPause& pause = pause_function()) pause(delay);
    else std::this_thread::sleep_for(delay);
}

}  // namespace

bool _is_lock_error(const std::exception& e) {
    const auto* fs = dynamic_cast<const platform::FileSystemError*>(&e);
    if (!fs) return false;
    const auto win = fs->windows_error();
    return (win && (*win == 5 || *win == 32 || *win == 33)) || fs->error_number() == 13;
}

void retry_on_lock(const std::function<void()>& operation, std::string_view description) {
    std::exception_ptr last_error;
    for (int attempt = 1; attempt <= FILE_OP_RETRIES; ++attempt) {
        try {
            operation();
            if (attempt > 1) log_info("%s succeeded on attempt %d/%d", description, attempt, FILE_OP_RETRIES);
            return;
        } catch (const platform::FileSystemError& e) {
            if (!_is_lock_error(e)) throw;
            last_error = std::current_exception();
            log_warning("%s locked (winerror=%s), retry %d/%d in %.1fs", description, e.windows_error(), attempt,
                        FILE_OP_RETRIES, FILE_OP_RETRY_DELAY);
        }
        // Outside the handler, so the error is not held active during the pause.
        pause_between_attempts();
    }
    log_error("%s still locked after %d attempts (%.1fs)", description, FILE_OP_RETRIES,
              FILE_OP_RETRIES * FILE_OP_RETRY_DELAY);
    std::rethrow_exception(last_error);
}

namespace {

// Removes `path` through the retry; the error when it stays, none when it
// is gone or was never there.
std::optional<platform::FileSystemError> remove_with_retry(const std::string& path) {
    try {
        // Only the program's own files come here: a backup copied with the
        // photo's read-only mark goes as well.
        retry_on_lock([&] { platform::remove_own_file(path); }, "removal of " + platform::file_name(path));
        return std::nullopt;
    } catch (const platform::FileSystemError& e) {
        if (e.error_number() == ENOENT) return std::nullopt;  // nothing to clean up is no failure
        return e;
    }
}

}  // namespace

void _remove_quiet(const std::optional<std::string>& path) {
    if (!path || path->empty()) return;
    try {
        if (const std::optional<platform::FileSystemError> e = remove_with_retry(*path)) {
            // A file that stays is named, since nothing else would ever tell
            // where it is; the end of the run tries it again.
            log_warning("Could not remove %s: %s", *path, e->message());
            if (std::find(leftovers().begin(), leftovers().end(), *path) == leftovers().end())
                leftovers().push_back(*path);
        }
    } catch (...) {
        // The clean-up never fails: not even for want of memory to log it.
    }
}

std::vector<std::string> retry_leftover_removals() {
    std::vector<std::string> left;
    try {
        const std::vector<std::string> files = std::exchange(leftovers(), {});
        for (const std::string& path : files) {
            if (const std::optional<platform::FileSystemError> e = remove_with_retry(path)) {
                log_warning("Could not remove %s by the end of the run (%s): it is left for the next run", path,
                            e->message());
                left.push_back(path);
            } else if (!platform::exists(path)) {
                log_info("Removed %s at the end of the run", path);
            }
        }
    } catch (...) {
    }
    return left;
}

void pause_as_the_retry_does() { pause_between_attempts(); }

void set_retry_pause(RetryPause pause) { pause_function() = std::move(pause); }

}  // namespace quenwick::core
