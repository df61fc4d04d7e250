// The parts of the platform interface that need no system call, so both
// implementations share them: the file-operation test seam, what is derived
// from status(), the random part of temporary file names, and the clean-up
// of what a killed write_file_atomic() leaves.
#include "platform/common.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <atomic>
#include <cstdint>
#include <random>
#include <utility>

namespace quenwick::platform {

namespace {

FileOpHook& file_op_hook() {
    static FileOpHook hook;
    return hook;
}

}  // namespace

namespace detail {

void call_file_op_hook(FileOp op, const std::string& source, const std::string& target) {
    if (const FileOpHook& hook = file_op_hook()) hook(op, source, target);
}

namespace {

constexpr std::size_t kRandom = 10;
constexpr std::string_view kSuffix = ".tmp";

// As much of the target's name as its temporary file's name can hold.
std::string_view atomic_temp_stem(std::string_view target_name) {
    return cut_name(target_name, kLongestFileName - (1 + 1 + kRandom + kSuffix.size()));
}

}  // namespace

std::string atomic_temp_name(std::string_view target_name, std::string_view random) {
    return "." + std::string(atomic_temp_stem(target_name)) + "." + std::string(random) + std::string(kSuffix);
}

bool is_atomic_temp_name(std::string_view name, std::string_view target_name) {
    target_name = atomic_temp_stem(target_name);
    if (name.size() != 1 + target_name.size() + 1 + kRandom + kSuffix.size()) return false;
    if (name.front() != '.' || name.substr(1, target_name.size()) != target_name) return false;
    name.remove_prefix(1 + target_name.size());
    if (name.front() != '.' || !name.ends_with(kSuffix)) return false;
    const std::string_view random = name.substr(1, kRandom);
    return std::all_of(random.begin(), random.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

void keep_output(std::string& into, const char* data, std::size_t n, std::size_t limit, std::uint64_t& dropped) {
    const std::size_t room = into.size() < limit ? limit - into.size() : 0;
    const std::size_t kept = std::min(n, room);
    into.append(data, kept);
    dropped += n - kept;
}

std::string fill_inserts(std::string_view text, const std::optional<std::string>& filename) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const std::string name = filename ? file_name(*filename) : std::string();
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%' || i + 1 >= text.size() || !digit(text[i + 1]) || text[i + 1] == '0') {
            out += text[i];
            continue;
        }
        std::size_t end = i + 1;
        while (end < text.size() && digit(text[end])) ++end;
        // An insert may carry a printf format between exclamation marks.
        if (end < text.size() && text[end] == '!') {
            const std::size_t close = text.find('!', end + 1);
            if (close != std::string_view::npos) end = close + 1;
        }
        if (!name.empty()) {
            out += name;
        } else if (!out.empty() && out.back() == ' ') {
            out.pop_back();  // "for %1." reads "for."
        } else if (end < text.size() && text[end] == ' ') {
            ++end;  // "%1 is not" reads "is not"
        }
        i = end - 1;
    }
    return out;
}

}  // namespace detail

std::string random_name(std::size_t length, std::string_view alphabet) {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 engine{std::random_device{}() ^ detail::process_salt()};
    // Each draw gives as many characters as its 64 bits hold, ten of 36 or
    // sixteen of 16.
    std::uint64_t value = engine() ^ counter.fetch_add(1);
    std::uint64_t left = UINT64_MAX;
    std::string out;
    while (out.size() < length) {
        if (left < alphabet.size()) {
            value = engine();
            left = UINT64_MAX;
        }
        out += alphabet[value % alphabet.size()];
        value /= alphabet.size();
        left /= alphabet.size();
    }
    return out;
}

std::vector<std::string> remove_atomic_write_leftovers(const std::string& path) {
    std::vector<std::string> removed;
    try {
        const std::string target = detail::resolve_links(path);
        const std::string folder = parent_path(target);
        const std::string name = file_name(target);
        for (const DirEntry& entry : list_directory(folder.empty() ? "." : folder)) {
            if (entry.type != FileType::regular || !detail::is_atomic_temp_name(entry.name, name)) continue;
            const std::string leftover = join(folder, entry.name);
            if (detail::remove_abandoned_temp(leftover)) removed.push_back(leftover);
        }
    } catch (const std::exception&) {
        // A folder that cannot be listed: the write itself will say what is wrong.
    }
    return removed;
}

void set_file_op_hook(FileOpHook hook) { file_op_hook() = std::move(hook); }

std::int64_t modification_time(const std::string& path) { return status(path).mtime_ns; }

std::string read_file_head(const std::string& path, std::size_t limit) {
    std::FILE* in = open_file(path, "rb");
    std::string head(limit, '\0');
    const std::size_t n = std::fread(head.data(), 1, limit, in);
    const bool failed = std::ferror(in) != 0;
    std::fclose(in);
    if (failed) throw FileSystemError(EIO, std::nullopt, "cannot read the file", path);
    head.resize(n);
    return head;
}

}  // namespace quenwick::platform
