// Retrying one file operation while another program holds the file. Only a
// lock error is retried; every other failure goes back to the caller at
// once and unchanged, so the caller can still tell a held file from a
// missing one and show the error's own text.
#include "core/retry.h"

#include "core/log.h"
#include "platform/platform.h"

#include <cerrno>
#include <thread>

namespace quenwick::core {
namespace {

RetryPause& pause_function() {
    static RetryPause pause;
    return pause;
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

void _remove_quiet(const std::optional<std::string>& path) {
    if (!path || path->empty()) return;
    try {
        // Only the program's own files come here: a backup copied with the
        // photo's read-only mark goes as well.
        platform::remove_own_file(*path);
    } catch (const platform::FileSystemError& e) {
        // Nothing to clean up is no failure; a file that stays is named, since
        // nothing else would ever tell where it is.
        if (e.error_number() != ENOENT) log_warning("Could not remove %s: %s", *path, e.message());
    }
}

void set_retry_pause(RetryPause pause) { pause_function() = std::move(pause); }

}  // namespace quenwick::core
