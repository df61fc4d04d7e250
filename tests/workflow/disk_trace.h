// A whole run of the built program recorded by strace (every process it
// starts followed, each file descriptor shown as its path, the bytes of
// every write), read back as the file operations that decide what a power
// cut leaves: writes, forces (fsync, fdatasync), creations, renames and
// removals, in the order they returned. A model follows them: which name
// leads to which file and what that file holds, what it held when it was
// last forced, and which names in a folder changed since that folder was
// last forced. A power cut at any moment may lose exactly what was not
// forced: the model builds such states for the next run to meet.
#pragma once

#include "platform/platform.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenwick::test {

// strace's options for such a recording into `trace`, in front of the
// program; the bytes of each write only `with_data`, as they cost the most.
// `calls` narrows the calls recorded. LeakSanitizer cannot work under a
// tracer, so a sanitised program runs without it.
inline std::vector<std::string> strace_launcher(const std::string& strace, const std::string& trace,
                                                bool with_data, const std::vector<std::string>& more = {},
                                                const std::string& calls =
                                                    "openat,open,creat,write,pwrite64,writev,lseek,ftruncate,fsync,"
                                                    "fdatasync,rename,renameat,renameat2,unlink,unlinkat,clone,clone3,"
                                                    "fork,vfork,execve") {
    const std::optional<std::string> asan = platform::get_env("ASAN_OPTIONS");
    std::vector<std::string> argv = {strace,
            "-E",
            "ASAN_OPTIONS=" + (asan && !asan->empty() ? *asan + ":" : std::string()) + "detect_leaks=0",
            "-f",
            "--seccomp-bpf",  // only the calls recorded stop the program
            "-y",
            "-qq",
            "-xx",  // every string and path in hexadecimal: one escape to read
            "-s",
            with_data ? "16777216" : "4096",  // whole writes, or whole paths and arguments
            "-e",
            "signal=none",
            "-e",
            "trace=" + calls};
    argv.insert(argv.end(), more.begin(), more.end());
    argv.push_back("-o");
    argv.push_back(trace);
    return argv;
}

// Several recordings made at once with -ttt, as one: their lines in the
// order of their times, without the times.
inline std::string merge_by_time(const std::vector<std::string>& texts) {
    std::vector<std::pair<double, std::string>> lines;
    for (const std::string& text : texts) {
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(start, end - start);
            start = end + 1;
            const std::size_t pid_end = line.find(' ');
            if (pid_end == std::string::npos) continue;
            const std::size_t time_start = line.find_first_not_of(' ', pid_end);
            const std::size_t time_end = line.find(' ', time_start);
            if (time_start == std::string::npos || time_end == std::string::npos) continue;
            lines.emplace_back(std::strtod(line.c_str() + time_start, nullptr),
                               line.substr(0, pid_end) + line.substr(time_end));
        }
    }
    std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (const auto& [time, line] : lines) out += line + "\n";
    return out;
}

// strace's escapes undone: \xNN (all that -xx writes), and the few others.
inline std::string unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size() / 4 + 1);
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        if (c == 'x' && i + 2 < s.size()) {
            const auto hex = [](char h) { return h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10; };
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else if (c == 'n') {
            out += '\n';
        } else if (c == 't') {
            out += '\t';
        } else if (c == 'r') {
            out += '\r';
        } else {
            out += c;
        }
    }
    return out;
}

// The quoted strings among `args`, unescaped.
inline std::vector<std::string> quoted_strings(std::string_view args) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < args.size(); ++at) {
        if (args[at] != '"') continue;
        std::size_t end = at + 1;
        while (end < args.size() && args[end] != '"') end += args[end] == '\\' ? 2 : 1;
        out.push_back(unescape(args.substr(at + 1, end - at - 1)));
        at = end;
    }
    return out;
}

// The descriptors that -y prints with their paths ("3<path>", also
// "AT_FDCWD<path>"), in order: the number (-100 for AT_FDCWD) and the path.
inline std::vector<std::pair<int, std::string>> descriptors(std::string_view text) {
    std::vector<std::pair<int, std::string>> out;
    for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
        std::size_t digits = at;
        while (digits > 0 && text[digits - 1] >= '0' && text[digits - 1] <= '9') --digits;
        const bool cwd = at >= 8 && text.substr(at - 8, 8) == "AT_FDCWD";
        if (digits == at && !cwd) continue;
        const std::size_t end = text.find('>', at);
        if (end == std::string_view::npos) break;
        out.emplace_back(cwd ? -100 : std::atoi(std::string(text.substr(digits, at - digits)).c_str()),
                         unescape(text.substr(at + 1, end - at - 1)));
        at = end;
    }
    return out;
}

struct TraceCall {
    int pid = 0;
    int process = 0;     // the process the thread belongs to
    std::string name;    // the system call
    std::string args;    // as strace prints them, without the parentheses
    std::string result;  // what follows " = "
    bool ours = false;   // made by the traced program itself (any of its threads)
};

// The calls of a recording, each whole (strace splits a call that another
// process interrupts into an unfinished and a resumed line), with the
// threads of the first program started told from the processes it starts.
// `program`, when given, names the traced program by the end of its file
// name in its process's start (a program started through others, as Wine
// starts a Windows program).
inline std::vector<TraceCall> read_trace(const std::string& text, std::string_view program = {}) {
    std::vector<TraceCall> calls;
    std::map<int, std::string> pending;
    std::map<int, int> process_of;
    int main_pid = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        const std::size_t blank = line.find(' ');
        if (blank == std::string::npos) continue;
        const int pid = std::atoi(line.c_str());
        std::string rest = line.substr(line.find_first_not_of(' ', blank));
        if (const std::size_t cut = rest.find(" <unfinished ...>"); cut != std::string::npos) {
            pending[pid] = rest.substr(0, cut);
            continue;
        }
        if (rest.starts_with("<... ")) {
            const std::size_t resumed = rest.find("resumed>");
            if (resumed == std::string::npos) continue;
            rest = pending[pid] + rest.substr(resumed + 8);
            pending.erase(pid);
        }
        const std::size_t open = rest.find('(');
        const std::size_t equals = rest.rfind(" = ");
        if (open == std::string::npos || equals == std::string::npos || equals < open) continue;
        const std::size_t close = rest.find_last_of(')', equals);
        if (close == std::string::npos || close < open) continue;
        TraceCall call;
        call.pid = pid;
        call.name = rest.substr(0, open);
        call.args = rest.substr(open + 1, close - open - 1);
        call.result = rest.substr(equals + 3);
        if (!main_pid && call.name == "execve" && !call.result.starts_with("-")) {
            const std::vector<std::string> argv = quoted_strings(call.args);
            if (program.empty() || (argv.size() > 2 && argv[2].ends_with(program))) main_pid = pid;
        }
        if (!process_of.count(pid)) process_of[pid] = pid;
        const bool ok = !call.result.empty() && call.result[0] != '-' && call.result[0] != '?';
        if (ok && (call.name == "clone" || call.name == "clone3" || call.name == "fork" || call.name == "vfork")) {
            const int child = std::atoi(call.result.c_str());
            process_of[child] = call.args.find("CLONE_THREAD") != std::string::npos ? process_of[pid] : child;
        }
        call.process = process_of[pid];
        call.ours = call.process == main_pid;
        calls.push_back(std::move(call));
    }
    return calls;
}

// One change a power cut could take back, or a force that keeps it.
struct DiskOp {
    enum class Kind { open, write, seek, truncate, force, rename, remove } kind;
    std::string path, to;  // `to`: the new name of a rename
    bool ours = false;
    int process = 0, fd = -1;
    bool create = false, truncate = false, append = false;  // of an open
    std::string data;                                       // of a write
    std::optional<std::uint64_t> at;                        // a write's offset, a seek's or truncation's position
};

// The file operation of `call`; absent for others (reads, a failed call, a
// process start).
inline std::optional<DiskOp> disk_op_of(const TraceCall& call) {
    const bool ok = !call.result.empty() && call.result[0] != '-' && call.result[0] != '?';
    if (!ok) return std::nullopt;
    const auto fds = descriptors(call.args);
    // A relative name is read from the folder its call names.
    const auto whole = [&](const std::string& name, std::size_t index) {
        if (name.starts_with("/") || fds.empty()) return name;
        return platform::join(index < fds.size() ? fds[index].second : fds.back().second, name);
    };
    const auto file_fd = [&]() -> bool {
        return !fds.empty() && fds[0].first >= 0 && fds[0].second.starts_with("/") &&
               !fds[0].second.ends_with(" (deleted)");
    };
    using Kind = DiskOp::Kind;
    DiskOp op{};
    op.kind = Kind::open;
    op.ours = call.ours;
    op.process = call.process;
    if (call.name == "openat" || call.name == "open" || call.name == "creat") {
        const auto returned = descriptors(call.result);
        if (returned.empty() || !returned[0].second.starts_with("/")) return std::nullopt;
        op.path = returned[0].second;
        op.fd = returned[0].first;
        op.create = call.name == "creat" || call.args.find("O_CREAT") != std::string::npos;
        op.truncate = call.name == "creat" || call.args.find("O_TRUNC") != std::string::npos;
        op.append = call.args.find("O_APPEND") != std::string::npos;
        return op;
    }
    if (!file_fd() && call.name != "rename" && call.name != "renameat" && call.name != "renameat2" &&
        call.name != "unlink" && call.name != "unlinkat")
        return std::nullopt;
    if (call.name == "write" || call.name == "pwrite64" || call.name == "writev") {
        op.kind = Kind::write;
        op.path = fds[0].second;
        op.fd = fds[0].first;
        for (const std::string& piece : quoted_strings(call.args)) op.data += piece;
        const std::uint64_t written = std::strtoull(call.result.c_str(), nullptr, 10);
        if (op.data.size() > written) op.data.resize(written);
        if (call.name == "pwrite64") op.at = std::strtoull(call.args.substr(call.args.rfind(", ") + 2).c_str(), nullptr, 10);
        return op;
    }
    if (call.name == "lseek" || call.name == "ftruncate") {
        op.kind = call.name == "lseek" ? Kind::seek : Kind::truncate;
        op.path = fds[0].second;
        op.fd = fds[0].first;
        op.at = call.name == "lseek" ? std::strtoull(call.result.c_str(), nullptr, 10)
                                     : std::strtoull(call.args.substr(call.args.rfind(", ") + 2).c_str(), nullptr, 10);
        return op;
    }
    if (call.name == "fsync" || call.name == "fdatasync") {
        op.kind = Kind::force;
        op.path = fds[0].second;
        op.fd = fds[0].first;
        return op;
    }
    if (call.name == "rename" || call.name == "renameat" || call.name == "renameat2") {
        const std::vector<std::string> names = quoted_strings(call.args);
        if (names.size() < 2) return std::nullopt;
        op.kind = Kind::rename;
        op.path = whole(names[0], 0);
        op.to = whole(names[1], 1);
        return op;
    }
    if (call.name == "unlink" || call.name == "unlinkat") {
        const std::vector<std::string> names = quoted_strings(call.args);
        if (names.empty() || call.args.find("AT_REMOVEDIR") != std::string::npos) return std::nullopt;
        op.kind = Kind::remove;
        op.path = whole(names[0], 0);
        return op;
    }
    return std::nullopt;
}

// What the disk holds, and is promised to hold, at each moment of a
// recording. The content of files is kept for the `watched` folders only.
// Folders are told from files by looking at them after the recording.
class DiskModel {
public:
    explicit DiskModel(std::set<std::string> watched = {}) : watched_(std::move(watched)) {}

    // A file there before the recording: whole, on the disk.
    void preload(const std::string& path, const std::string& bytes) {
        const std::uint64_t id = file_at(path);
        files_[id].bytes = bytes;
        files_[id].forced = bytes;
        initial_[platform::parent_path(path)][path] = id;
    }

    void apply(const DiskOp& op) {
        using Kind = DiskOp::Kind;
        switch (op.kind) {
        case Kind::open: {
            if (platform::is_directory(op.path)) return;
            const bool made = op.create && !names_.count(op.path);
            const std::uint64_t id = file_at(op.path);
            if (made) changed(op.path);
            File& f = files_[id];
            if (op.truncate) {
                f.bytes.clear();
                f.dirty = true;
            }
            position_[{op.process, op.fd}] = {id, 0, op.append};
            return;
        }
        case Kind::write: {
            File& f = files_[file_at(op.path)];
            f.dirty = true;
            if (!watched(op.path)) return;
            Position& p = position_[{op.process, op.fd}];
            const std::uint64_t at = op.at ? *op.at : p.append ? f.bytes.size() : p.position;
            if (f.bytes.size() < at + op.data.size()) f.bytes.resize(at + op.data.size());
            f.bytes.replace(at, op.data.size(), op.data);
            if (!op.at) p.position = at + op.data.size();
            return;
        }
        case Kind::seek: position_[{op.process, op.fd}].position = *op.at; return;
        case Kind::truncate: {
            File& f = files_[file_at(op.path)];
            f.bytes.resize(*op.at);
            f.dirty = true;
            return;
        }
        case Kind::force:
            if (platform::is_directory(op.path)) {
                pending_.erase(op.path);
                std::map<std::string, std::uint64_t>& names = forced_names_[op.path];
                names.clear();
                for (const auto& [name, id] : names_)
                    if (platform::parent_path(name) == op.path) names[name] = id;
            } else {
                File& f = files_[file_at(op.path)];
                f.dirty = false;
                f.forced = f.bytes;
                if (op.ours) ++f.forces;
            }
            return;
        case Kind::rename: {
            const std::uint64_t id = file_at(op.path);
            names_.erase(op.path);
            names_[op.to] = id;
            changed(op.path);
            changed(op.to);
            return;
        }
        case Kind::remove:
            names_.erase(op.path);
            changed(op.path);
            return;
        }
    }

    bool has(const std::string& path) const { return names_.count(path) > 0; }
    // The file at `path` holds no write that was not forced.
    bool content_on_disk(const std::string& path) const {
        const auto at = names_.find(path);
        return at == names_.end() || !files_.at(at->second).dirty;
    }
    // The last change of the name `path` (made, renamed, removed) is on the
    // disk: its folder was forced since.
    bool name_on_disk(const std::string& path) const {
        const auto at = pending_.find(platform::parent_path(path));
        return at == pending_.end() || !at->second.count(path);
    }
    bool folder_on_disk(const std::string& folder) const {
        const auto at = pending_.find(folder);
        return at == pending_.end() || at->second.empty();
    }
    // How often the traced program forced the file that `path` names.
    int forces_of(const std::string& path) const {
        const auto at = names_.find(path);
        return at == names_.end() ? 0 : files_.at(at->second).forces;
    }
    // What the file that `path` names holds now.
    std::optional<std::string> bytes_of(const std::string& path) const {
        const auto at = names_.find(path);
        if (at == names_.end()) return std::nullopt;
        return files_.at(at->second).bytes;
    }

    // Two states a power cut now could leave in `folder`, name by name.
    // Lost: every name change since the folder's last force undone, and
    // every write since a file's last force dropped (a file never forced is
    // empty). Cut short: the names as they are, and each file with writes
    // not forced cut to half its length.
    std::map<std::string, std::string> after_power_cut(const std::string& folder, bool lost) const {
        std::map<std::string, std::string> out;
        if (lost) {
            const auto forced = forced_names_.find(folder);
            const auto initial = initial_.find(folder);
            const std::map<std::string, std::uint64_t> none;
            const auto& names = forced != forced_names_.end() ? forced->second
                                : initial != initial_.end()  ? initial->second
                                                             : none;
            for (const auto& [name, id] : names) out[name] = files_.at(id).forced.value_or("");
            return out;
        }
        for (const auto& [name, id] : names_) {
            if (platform::parent_path(name) != folder) continue;
            const File& f = files_.at(id);
            out[name] = f.dirty ? f.bytes.substr(0, f.bytes.size() / 2) : f.bytes;
        }
        return out;
    }

private:
    struct File {
        bool dirty = false;
        int forces = 0;
        std::string bytes;
        std::optional<std::string> forced;
    };
    struct Position {
        std::uint64_t id = 0, position = 0;
        bool append = false;
    };

    bool watched(const std::string& path) const { return watched_.count(platform::parent_path(path)) > 0; }

    std::uint64_t file_at(const std::string& path) {
        if (auto at = names_.find(path); at != names_.end()) return at->second;
        const std::uint64_t id = next_++;
        names_[path] = id;
        files_[id] = File{};
        return id;
    }

    void changed(const std::string& path) { pending_[platform::parent_path(path)].insert(path); }

    std::set<std::string> watched_;
    std::map<std::string, std::uint64_t> names_;
    std::map<std::uint64_t, File> files_;
    std::map<std::string, std::set<std::string>> pending_;  // folder -> names changed since its last force
    std::map<std::string, std::map<std::string, std::uint64_t>> forced_names_, initial_;
    std::map<std::pair<int, int>, Position> position_;  // (process, descriptor) -> file and offset
    std::uint64_t next_ = 1;
};

}  // namespace quenwick::test
