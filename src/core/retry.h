// Retrying a file operation while another program holds the file: on Windows
// the host editor and file indexers keep the TIFF open at times.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quenwick::core {

inline constexpr int FILE_OP_RETRIES = 12;  // attempts in all, the first included
inline constexpr double FILE_OP_RETRY_DELAY = 0.5;  // seconds after each locked attempt

// A file-system error with Windows code 5, 32 or 33, or error number 13.
// Public despite its underscore: the design's name for a helper that the
// workflow shares with the retry.
bool _is_lock_error(const std::exception& e);

// Runs `operation` up to FILE_OP_RETRIES times while it fails with a lock
// error, pausing between attempts; any other error is given back at once.
// After the last attempt the last lock error is given back unchanged.
void retry_on_lock(const std::function<void()>& operation, std::string_view description);

// Deletes one of the program's own files once, also when it carries the
// read-only mark; never raises. A failure is logged as a WARNING naming the
// file, unless the file was not there. Absent or empty: nothing.
// Public despite its underscore: the design's name for a helper that the
// workflow and imaging share with the retry.
void _remove_quiet(const std::optional<std::string>& path);

// Test seam: how the retry pauses (the program really sleeps).
using RetryPause = std::function<void(std::chrono::milliseconds)>;
void set_retry_pause(RetryPause pause);  // empty: back to sleeping

}  // namespace quenwick::core
