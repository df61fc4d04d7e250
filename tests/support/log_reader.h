// The diagnostic log as the tests read it back: its entries (level and
// message, a multi-line message whole), or its lines with the time stamp cut
// off. Every test reads the log through here, so the line format is parsed
// in one place.
#pragma once

#include "support/test_support.h"

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace quenwick::test {

// One entry without its time stamp: "INFO", "message". A line without a time
// stamp continues the message of the entry before it; lines before the first
// entry make an entry with an empty level.
struct LogEntry {
    std::string level;
    std::string message;
    bool operator==(const LogEntry&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const LogEntry& e) {
    return out << "[" << e.level << "] " << e.message;
}

// Splits a file's text at the platform's line ends; a last line without one
// is kept as it stands.
inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(kLineEnd, start);
        if (end == std::string::npos) break;
        lines.push_back(text.substr(start, end - start));
        start = end + kLineEnd.size();
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// The entries of the log file at `log_path`, in order; none when there is no file.
inline std::vector<LogEntry> read_log_entries(const std::string& log_path) {
    std::vector<LogEntry> out;
    for (const std::string& line : split_lines(read_file_or_empty(log_path))) {
        // "YYYY-MM-DD HH:MM:SS,mmm [LEVEL] message"
        const std::size_t close = line.find("] ", 25);
        const bool stamped = line.size() > 25 && line[4] == '-' && line[19] == ',' &&
                             line.compare(23, 2, " [") == 0 && close != std::string::npos;
        if (stamped) out.push_back({line.substr(25, close - 25), line.substr(close + 2)});
        else if (!out.empty()) out.back().message += std::string(kLineEnd) + line;
        else out.push_back({"", line});
    }
    return out;
}

// The log's lines with the time stamp cut off ("[INFO] message"); lines
// that carry no time stamp stay whole.
inline std::vector<std::string> log_lines_without_time(const std::string& log_path) {
    std::vector<std::string> out;
    for (const LogEntry& e : read_log_entries(log_path)) {
        std::vector<std::string> lines = split_lines(e.message);
        if (lines.empty()) lines.push_back("");
        if (!e.level.empty()) lines.front() = "[" + e.level + "] " + lines.front();
        out.insert(out.end(), lines.begin(), lines.end());
    }
    return out;
}

// What follows `marker` up to the line end, for each place in the log's
// text `log` where it occurs ("Workflow result: " gives "ok=True msg=...").
inline std::vector<std::string> log_values(const std::string& log, const std::string& marker) {
    std::vector<std::string> out;
    for (std::size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
        const std::size_t start = at + marker.size();
        const std::size_t end = log.find_first_of("\r\n", start);
        out.push_back(log.substr(start, end == std::string::npos ? std::string::npos : end - start));
    }
    return out;
}

// How often `needle` occurs in `text`, overlapping occurrences included.
inline int count_of(std::string_view text, std::string_view needle) {
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace quenwick::test
