// The program-wide diagnostic log "Quenwick": a size-rotating UTF-8 file in the
// data folder, or nothing at all when switched off. Writing never fails for
// the caller: an entry that cannot be written is lost and the run goes on.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenwick::core {

// An entry that would bring the log to this size (1 MiB) moves it to "Quenwick.log.1" first.
inline constexpr std::uint64_t LOG_MAX_BYTES = 1048576;
// Rotated logs kept: "Quenwick.log.1" only.
inline constexpr int LOG_BACKUPS = 1;
// How an absent value prints in a message, everywhere.
inline constexpr std::string_view ABSENT = "None";

enum class Level { debug, info, warning, error };

// One argument of a printf-style message: "%s" takes any of these, "%d" a
// whole number, "%.1f" a number. A yes/no value prints "True" or "False", an
// absent optional prints ABSENT, an error prints its text.
class LogArg {
public:
    LogArg(const std::string& s) : text_(s) {}
    LogArg(std::string_view s) : text_(s) {}
    LogArg(const char* s) : text_(s) {}
    LogArg(bool b) : text_(b ? "True" : "False") {}
    LogArg(int v) : text_(std::to_string(v)), number_(v) {}
    LogArg(long v) : text_(std::to_string(v)), number_(static_cast<double>(v)) {}
    LogArg(long long v) : text_(std::to_string(v)), number_(static_cast<double>(v)) {}
    LogArg(unsigned v) : text_(std::to_string(v)), number_(v) {}
    LogArg(unsigned long v) : text_(std::to_string(v)), number_(static_cast<double>(v)) {}
    LogArg(unsigned long long v) : text_(std::to_string(v)), number_(static_cast<double>(v)) {}
    LogArg(double v);
    LogArg(const std::exception& e) : text_(e.what()) {}
    template <class T>
    LogArg(const std::optional<T>& v) : LogArg(v ? LogArg(*v) : LogArg(ABSENT)) {}

    const std::string& text() const { return text_; }
    std::optional<double> number() const { return number_; }

private:
    std::string text_;
    std::optional<double> number_;
};

// printf-style formatting of a message: %s, %d, %.1f and %%. A format string
// without arguments is taken verbatim.
std::string format_message(std::string_view fmt, const std::vector<LogArg>& args);

// Removes the earlier sink; opens the rotating file when enabled. Never fails.
void setup_logging(bool enabled);

void write_entry(Level level, std::string_view message);
// An ERROR entry followed by the trace of the error being handled; call it
// only inside a catch block (it reads std::current_exception()).
void write_entry_with_trace(std::string_view message);

template <class... A>
void log_debug(std::string_view fmt, const A&... a) {
    write_entry(Level::debug, sizeof...(A) ? format_message(fmt, {LogArg(a)...}) : std::string(fmt));
}
template <class... A>
void log_info(std::string_view fmt, const A&... a) {
    write_entry(Level::info, sizeof...(A) ? format_message(fmt, {LogArg(a)...}) : std::string(fmt));
}
template <class... A>
void log_warning(std::string_view fmt, const A&... a) {
    write_entry(Level::warning, sizeof...(A) ? format_message(fmt, {LogArg(a)...}) : std::string(fmt));
}
template <class... A>
void log_error(std::string_view fmt, const A&... a) {
    write_entry(Level::error, sizeof...(A) ? format_message(fmt, {LogArg(a)...}) : std::string(fmt));
}
template <class... A>
void log_exception(std::string_view fmt, const A&... a) {
    write_entry_with_trace(sizeof...(A) ? format_message(fmt, {LogArg(a)...}) : std::string(fmt));
}

// The text between single quotes with every backslash doubled.
std::string quoted(std::string_view text);

// A command line for the log, arguments with a blank in double quotes.
// Public despite its underscore: the design's name for a helper that the
// ExifTool runner shares with the log.
std::string _fmt_cmd(const std::vector<std::string>& args);
void log_file_diagnostics(const std::string& path);
void log_oserror_details(const std::exception& e);

}  // namespace quenwick::core
