// Plain path arithmetic on UTF-8 strings, the same on every system apart
// from the separators: no file is touched. normalise_path cleans up what a
// folder or file picker hands back, for either system's rules. parent_path and file_name split a
// path at its last separator, the way the host's scripts and the log expect.
// extended_length_path writes a long path the way Windows takes it past 260
// characters.
#include "platform/platform.h"

#include <algorithm>
#include <vector>

namespace quenwick::platform {

namespace {

// The length of the part of `path` that no split may cut: the leading
// separators and, on Windows, a drive ("C:") in front of them.
std::size_t root_length(std::string_view path) {
    std::size_t n = 0;
#ifdef _WIN32
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
        n = 2;
#endif
    while (n < path.size() && is_separator(path[n])) ++n;
    return n;
}

std::size_t last_separator_end(std::string_view path) {
    const std::size_t root = root_length(path);
    std::size_t end = path.size();
    while (end > root && !is_separator(path[end - 1])) --end;
    return end;  // index just after the last separator, or the root's end
}

bool is_separator_of(char c, PathStyle style) { return c == '/' || (style == PathStyle::windows && c == '\\'); }

}  // namespace

bool is_separator(char c) noexcept {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

std::string join(std::string_view a, std::string_view b) {
    if (a.empty()) return std::string(b);
    if (b.empty()) return std::string(a);
    std::string out(a);
    const bool a_ends = is_separator(a.back());
    const bool b_starts = is_separator(b.front());
    if (a_ends && b_starts)
        b.remove_prefix(1);
    else if (!a_ends && !b_starts)
        out += kSeparator;
    out += b;
    return out;
}

std::string parent_path(std::string_view path) {
    const std::size_t root = root_length(path);
    std::size_t end = last_separator_end(path);
    // "a//b" has the parent "a"; the root itself ("/", "C:\") stays whole.
    while (end > root && is_separator(path[end - 1])) --end;
    return std::string(path.substr(0, end));
}

std::string file_name(std::string_view path) {
    return std::string(path.substr(last_separator_end(path)));
}

std::string normalise_path(std::string_view path, PathStyle style) {
    const char sep = style == PathStyle::windows ? '\\' : '/';
    std::string prefix;  // a drive ("C:") or a network share ("\\server\share")
    if (style == PathStyle::windows) {
        if (path.size() >= 2 && path[1] == ':') {
            prefix = std::string(path.substr(0, 2));
            path.remove_prefix(2);
        } else if (path.size() > 2 && is_separator_of(path[0], style) && is_separator_of(path[1], style) &&
                   !is_separator_of(path[2], style)) {
            // Server and share name stay as they are; the rest has a root.
            std::size_t i = 2;
            for (int part = 0; part < 2 && i < path.size(); ++part) {
                while (i < path.size() && !is_separator_of(path[i], style)) ++i;
                if (part == 0 && i < path.size()) ++i;
            }
            prefix = std::string(path.substr(0, i));
            std::replace(prefix.begin(), prefix.end(), '/', '\\');
            path.remove_prefix(i);
        }
    }
    const bool rooted = !path.empty() && is_separator_of(path.front(), style);

    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && is_separator_of(path[i], style)) ++i;
        const std::size_t start = i;
        while (i < path.size() && !is_separator_of(path[i], style)) ++i;
        const std::string_view part = path.substr(start, i - start);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
                continue;
            }
            if (rooted) continue;  // nothing lies above the root
        }
        parts.push_back(part);
    }

    std::string out = prefix;
    if (rooted) out += sep;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += sep;
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

std::string extended_length_path(std::string_view path) {
    // Below this many UTF-16 units every call takes the path as it is (a
    // folder's name must leave room for an 8.3 file name within 260).
    constexpr std::size_t kLongFrom = 248;
    std::size_t units = 0;
    for (unsigned char c : path) {
        if ((c & 0xC0) != 0x80) ++units;  // one per character...
        if (c >= 0xF0) ++units;           // ...two beyond the Basic Multilingual Plane
    }
    if (units < kLongFrom) return std::string(path);
    auto separator = [&](std::size_t i) { return i < path.size() && (path[i] == '\\' || path[i] == '/'); };
    if (separator(0) && separator(1) && path.size() > 2 && (path[2] == '?' || path[2] == '.') && separator(3))
        return std::string(path);  // already extended, or a device
    const bool drive = path.size() >= 3 && path[1] == ':' && separator(2) &&
                       ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    if (drive) return "\\\\?\\" + normalise_path(path, PathStyle::windows);
    if (separator(0) && separator(1) && path.size() > 2 && !separator(2))
        return "\\\\?\\UNC" + normalise_path(path, PathStyle::windows).substr(1);
    return std::string(path);
}

// UTF-16 units of one UTF-8 sequence, by its first byte: two for a
// character beyond the basic plane, none for a continuation byte.
static std::size_t utf16_units(unsigned char lead) noexcept {
    if ((lead & 0xC0) == 0x80) return 0;
    return lead >= 0xF0 ? 2 : 1;
}

std::size_t name_length(std::string_view name, PathStyle style) noexcept {
    if (style == PathStyle::posix) return name.size();
    std::size_t units = 0;
    for (char c : name) units += utf16_units(static_cast<unsigned char>(c));
    return units;
}

std::string_view cut_name(std::string_view name, std::size_t length, PathStyle style) noexcept {
    std::size_t units = 0;
    std::size_t end = 0;
    while (end < name.size()) {
        // The whole of the next character, or none of it.
        std::size_t next = end + 1;
        while (next < name.size() && (static_cast<unsigned char>(name[next]) & 0xC0) == 0x80) ++next;
        const std::size_t more = style == PathStyle::posix ? next - end : utf16_units(static_cast<unsigned char>(name[end]));
        if (units + more > length) break;
        units += more;
        end = next;
    }
    return name.substr(0, end);
}

}  // namespace quenwick::platform
