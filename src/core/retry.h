// Retrying a file operation while another program holds the file: on Windows
// the host editor and file indexers keep the TIFF open at times.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Deletes one of the program's own files, also when it carries the
// read-only mark, through retry_on_lock while another program holds it (a
// scanner opens every new file for a moment); never raises. A file that
// still stays is logged as a WARNING naming it, unless it was not there, and
// is kept for retry_leftover_removals(). Absent or empty: nothing.
// Public despite its underscore: the design's name for a helper that the
// workflow and imaging share with the retry.
void _remove_quiet(const std::optional<std::string>& path);

// At the end of a run: every removal of _remove_quiet that failed is tried
// again through the retry (the holder has often let go by then). Gives the
// files still left, each named in a WARNING, and forgets them all.
std::vector<std::string> retry_leftover_removals();

// The pause that retry_on_lock makes after a locked attempt, for an
// operation that retries in its own way (an ExifTool run).
void pause_as_the_retry_does();

// Test seam: how the retry pauses (the program really sleeps).
using RetryPause = std::function<void(std::chrono::milliseconds)>;
void set_retry_pause(RetryPause pause);  // empty: back to sleeping

}  // namespace quenwick::core
