// The diagnostic log: one program-wide, size-rotating UTF-8 file in the data
// folder, written synchronously and flushed after every entry, so that the
// file holds everything up to the last entry however the run ends. The log
// must never disturb the run it describes: no failure to open, write or
// rotate the file ever reaches the code that wrote the entry.
#include "core/log.h"

#include "core/settings.h"
#include "core/unicode.h"
#include "platform/interprocess_lock.h"
#include "platform/platform.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

namespace quenwick::core {
namespace {

#ifdef _WIN32
constexpr bool kCrLf = true;
#else
constexpr bool kCrLf = false;
#endif

struct FileAttr {
    std::string_view name;
    std::uint32_t bit;
};
// Windows file attribute bits worth naming when a file operation fails.
constexpr std::array<FileAttr, 6> FILE_ATTRS = {{
    {"READONLY", 0x1},
    {"HIDDEN", 0x2},
    {"REPARSE_POINT", 0x400},
    {"OFFLINE", 0x1000},
    {"RECALL_ON_OPEN", 0x40000},
    {"RECALL_ON_DATA_ACCESS", 0x400000},
}};

using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// How long an entry waits for another run to finish its own. A run holds the
// lock only while it appends one entry; one that holds it longer hangs, and
// the entry then goes in without the lock rather than stopping this run.
constexpr std::chrono::seconds kLockPatience(5);

// The rotating file sink, shared by every run of the program at once (the
// host starts one run per photo). Each entry is written under a lock that
// all runs take in turn ("Quenwick.log.lock" beside the log): the size is
// taken from the file that has the log's name at that moment, the rotation
// happens at most once per crossing of the limit, and the file is opened for
// that entry alone, so no run ever writes into a log that another has
// renamed and, on Windows, no handle of ours is open on it while another run
// renames it.
class Sink {
public:
    void configure(bool enabled) {
        std::lock_guard guard(mutex_);
        lock_.reset();
        enabled_ = false;
        if (!enabled) return;
        try {
            path_ = get_log_path();
            FilePtr(platform::open_own_file_for_append(path_), std::fclose);  // created now, or silence
            enabled_ = true;
        } catch (const std::exception&) {
            return;  // silence until a later configuration succeeds
        }
        try {
            lock_.emplace(path_ + ".lock");
        } catch (const std::exception&) {
            // Entries still go in, without coordination.
        }
    }

    void write(std::string_view line) {
        std::lock_guard guard(mutex_);
        if (!enabled_) return;
        // A lock file that cannot be opened or locked at all leaves the
        // runs as they were before there was one: each rotates on its own.
        bool coordinated = lock_.has_value();
        bool held = false;
        try {
            held = coordinated && lock_->lock(kLockPatience);
        } catch (const std::exception&) {
            coordinated = false;
        }
        try {
            append(line, held || !coordinated);
        } catch (const std::exception&) {
            // The entry is lost; the next one tries the file again.
        }
        if (held) lock_->unlock();
    }

private:
    // While another run holds the lock too long the entry is only appended:
    // a rotation then could move a file that the other run is moving too.
    void append(std::string_view line, bool may_rotate) {
        FilePtr file(platform::open_own_file_for_append(path_), std::fclose);
        const std::uint64_t size = platform::status(path_).size;
        if (may_rotate && size > 0 && size + line.size() >= LOG_MAX_BYTES) {
            file.reset();
            rotate();
            file = FilePtr(platform::open_own_file_for_append(path_), std::fclose);
        }
        std::fwrite(line.data(), 1, line.size(), file.get());
        std::fflush(file.get());
    }

    // Keeps one backup: "Quenwick.log.1" is replaced by the full log in one
    // step. When another program holds the files (Windows refuses to rename
    // an open file) the entry goes on to the current file instead, and the
    // rotation is tried again at the next entry.
    void rotate() {
        try {
            platform::replace_file(path_, path_ + ".1");
        } catch (const platform::FileSystemError&) {
        }
    }

    std::mutex mutex_;
    bool enabled_ = false;
    std::string path_;
    std::optional<platform::InterProcessLock> lock_;
};

Sink& sink() {
    static Sink instance;
    return instance;
}

std::string_view level_name(Level level) {
    switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warning: return "WARNING";
    case Level::error: return "ERROR";
    }
    return "ERROR";
}

std::string timestamp() {
    const platform::LocalTime now = platform::now_local();
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d,%03d", now.year, now.month, now.day,
                  now.hour, now.minute, now.second, now.millisecond);
    return buffer;
}

void emit(Level level, std::string_view message, std::string_view trace = {}) {
    std::string entry = timestamp();
    entry += " [";
    entry += level_name(level);
    entry += "] ";
    entry += message;
    if (!trace.empty()) {
        entry += '\n';
        entry += trace;
    }
    entry += '\n';
    // Every line of the entry ends with the platform's line end, and the
    // file stays valid UTF-8 whatever bytes a message carried.
    std::string line = normalize_newlines(decode_utf8_replacing(entry));
    if (kCrLf) line = to_crlf(line);
    sink().write(line);
}

bool is_integer_text(std::string_view s) {
    if (!s.empty() && s.front() == '-') s.remove_prefix(1);
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string as_integer(const LogArg& arg) {
    const auto number = arg.number();
    if (!number || is_integer_text(arg.text())) return arg.text();
    if (!std::isfinite(*number)) return arg.text();
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.0f", std::trunc(*number));
    return buffer;
}

std::string as_one_decimal(const LogArg& arg) {
    const auto number = arg.number();
    if (!number) return arg.text();
    char buffer[400];  // room for the largest double in fixed notation
    std::snprintf(buffer, sizeof buffer, "%.1f", *number);
    return buffer;
}

}  // namespace

// The shortest text that reads back as the same number, always with a
// decimal point or an exponent, so that 6.0 prints "6.0" and 0.5 "0.5".
LogArg::LogArg(double v) : number_(v) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    text_.assign(buffer, result.ec == std::errc() ? result.ptr : buffer);
    if (std::isfinite(v) && text_.find_first_of(".e") == std::string::npos) text_ += ".0";
}

std::string format_message(std::string_view fmt, const std::vector<LogArg>& args) {
    if (args.empty()) return std::string(fmt);
    std::string out;
    out.reserve(fmt.size() + 32);
    std::size_t next = 0;
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] != '%') {
            out += fmt[i];
            continue;
        }
        const std::string_view rest = fmt.substr(i + 1);
        if (rest.starts_with('%')) {
            out += '%';
            i += 1;
            continue;
        }
        std::size_t directive_length = 0;
        if (rest.starts_with('s') || rest.starts_with('d')) directive_length = 1;
        else if (rest.starts_with(".1f")) directive_length = 3;
        // An unknown directive, or one without an argument left, stays as written.
        if (directive_length == 0 || next >= args.size()) {
            out += '%';
            continue;
        }
        const LogArg& arg = args[next++];
        switch (rest.front()) {
        case 's': out += arg.text(); break;
        case 'd': out += as_integer(arg); break;
        default: out += as_one_decimal(arg); break;
        }
        i += directive_length;
    }
    return out;
}

void setup_logging(bool enabled) { sink().configure(enabled); }

void write_entry(Level level, std::string_view message) { emit(level, message); }

void write_entry_with_trace(std::string_view message) {
    std::string trace;
    if (const std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            trace = platform::trace_of(e);
        } catch (...) {
            trace = "unknown error";
        }
    }
    while (!trace.empty() && (trace.back() == '\n' || trace.back() == '\r')) trace.pop_back();
    emit(Level::error, message, trace);
}

std::string quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\\') out += '\\';
        out += c;
    }
    out += '\'';
    return out;
}

std::string _fmt_cmd(const std::vector<std::string>& args) {
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out += ' ';
        if (args[i].find(' ') != std::string::npos) out += '"' + args[i] + '"';
        else out += args[i];
    }
    return out;
}

void log_file_diagnostics(const std::string& path) {
    platform::FileStatus st;
    try {
        st = platform::status(path);
    } catch (const std::exception& e) {
        log_warning("stat() failed for %s: %s", path, e);
        return;
    }
    std::string details = "size=" + std::to_string(st.size);
    if (st.attributes) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(*st.attributes));
        std::string names;
        for (const FileAttr& attr : FILE_ATTRS) {
            if ((*st.attributes & attr.bit) == 0) continue;
            if (!names.empty()) names += ',';
            names += attr.name;
        }
        details += " attrs=0x" + std::string(hex) + " [" + (names.empty() ? "normal" : names) + "]";
    }
    log_info("File diagnostics for %s: %s", path, details);
}

void log_oserror_details(const std::exception& e) {
    const auto* fs = dynamic_cast<const platform::FileSystemError*>(&e);
    if (!fs) return;
    const std::optional<std::string> filename =
        fs->filename() ? std::optional<std::string>(quoted(*fs->filename())) : std::nullopt;
    log_error("%s detail: errno=%s winerror=%s strerror=%s filename=%s", fs->kind(), fs->error_number(),
              fs->windows_error(), quoted(fs->message()), filename);
}

}  // namespace quenwick::core
