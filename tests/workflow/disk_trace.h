// A whole run of the built program recorded by strace (every process it
// starts followed, each file descriptor shown as its path), read back as the
// file operations that decide what a power cut leaves: writes, forces
// (fsync, fdatasync), creations, renames and removals, in the order they
// returned. A model follows them: which name leads to which file, whether
// a file holds writes that were never forced, and which names in a folder
// changed since that folder was last forced. A power cut at any moment may
// lose exactly those.
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quenwick::test {

// strace's options for such a recording into `trace`, in front of the program.
// LeakSanitizer cannot work under a tracer, so a sanitised program runs
// without it.
inline std::vector<std::string> strace_launcher(const std::string& strace, const std::string& trace) {
    const std::optional<std::string> asan = platform::get_env("ASAN_OPTIONS");
    return {strace,
            "-E",
            "ASAN_OPTIONS=" + (asan && !asan->empty() ? *asan + ":" : std::string()) + "detect_leaks=0",
            "-f",
            "-y",
            "-qq",
            "-e",
            "signal=none",
            "-e",
            "trace=openat,open,creat,write,pwrite64,writev,ftruncate,fsync,fdatasync,rename,renameat,renameat2,"
            "unlink,unlinkat,clone,clone3,fork,vfork,execve",
            "-o",
            trace};
}

struct TraceCall {
    int pid = 0;
    std::string name;    // the system call
    std::string args;    // as strace prints them, without the parentheses
    std::string result;  // what follows " = "
    bool ours = false;   // made by the traced program itself (any of its threads)
};

// The quoted strings among `args`, unescaped as far as plain paths need.
inline std::vector<std::string> quoted_strings(std::string_view args) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < args.size(); ++at) {
        if (args[at] != '"') continue;
        std::string s;
        for (++at; at < args.size() && args[at] != '"'; ++at) {
            if (args[at] == '\\' && at + 1 < args.size()) ++at;
            s += args[at];
        }
        out.push_back(s);
    }
    return out;
}

// The paths that -y prints in angle brackets, in order ("fd<path>").
inline std::vector<std::string> bracketed_paths(std::string_view text) {
    std::vector<std::string> out;
    for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
        const bool after_fd = at > 0 && text[at - 1] >= '0' && text[at - 1] <= '9';
        const bool after_cwd = at >= 8 && text.substr(at - 8, 8) == "AT_FDCWD";
        if (!after_fd && !after_cwd) continue;
        const std::size_t end = text.find('>', at);
        if (end == std::string_view::npos) break;
        out.emplace_back(text.substr(at + 1, end - at - 1));
        at = end;
    }
    return out;
}

// The calls of a recording, each whole (strace splits a call that another
// process interrupts into an unfinished and a resumed line), with the
// threads of the first program started told from the processes it starts.
inline std::vector<TraceCall> read_trace(const std::string& text) {
    std::vector<TraceCall> calls;
    std::map<int, std::string> pending;
    std::map<int, int> process_of;  // thread -> the process it belongs to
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
        const std::size_t equals = rest.rfind(") = ");
        if (open == std::string::npos || equals == std::string::npos || equals < open) continue;
        TraceCall call;
        call.pid = pid;
        call.name = rest.substr(0, open);
        call.args = rest.substr(open + 1, equals - open - 1);
        call.result = rest.substr(equals + 4);
        if (!main_pid && call.name == "execve") main_pid = pid;
        if (!process_of.count(pid)) process_of[pid] = pid;
        const bool ok = !call.result.empty() && call.result[0] != '-' && call.result[0] != '?';
        if (ok && (call.name == "clone" || call.name == "clone3" || call.name == "fork" || call.name == "vfork")) {
            const int child = std::atoi(call.result.c_str());
            process_of[child] = call.args.find("CLONE_THREAD") != std::string::npos ? process_of[pid] : child;
        }
        call.ours = process_of[pid] == main_pid;
        calls.push_back(std::move(call));
    }
    return calls;
}

// One change a power cut could take back, or a force that keeps it.
struct DiskOp {
    enum class Kind { open, write, force, rename, remove } kind;
    std::string path, to;  // `to`: the new name of a rename
    bool ours = false;
    bool create = false, truncate = false;  // of an open
};

// The file operation of `call`; absent for others (reads, a failed call, a
// process start).
inline std::optional<DiskOp> disk_op_of(const TraceCall& call) {
    const bool ok = !call.result.empty() && call.result[0] != '-' && call.result[0] != '?';
    if (!ok) return std::nullopt;
    const std::vector<std::string> fds = bracketed_paths(call.args);
    // A relative name is read from the folder its call names.
    const auto whole = [&](const std::string& name, std::size_t index) {
        if (name.starts_with("/") || fds.empty()) return name;
        return platform::join(index < fds.size() ? fds[index] : fds.back(), name);
    };
    const auto usable = [](const std::string& path) { return path.starts_with("/") && !path.ends_with(" (deleted)"); };
    using Kind = DiskOp::Kind;
    if (call.name == "openat" || call.name == "open" || call.name == "creat") {
        const std::vector<std::string> returned = bracketed_paths(call.result);
        if (returned.empty() || !usable(returned[0])) return std::nullopt;
        DiskOp op{Kind::open, returned[0], {}, call.ours};
        op.create = call.name == "creat" || call.args.find("O_CREAT") != std::string::npos;
        op.truncate = call.name == "creat" || call.args.find("O_TRUNC") != std::string::npos;
        return op;
    }
    if (call.name == "write" || call.name == "pwrite64" || call.name == "writev" || call.name == "ftruncate") {
        if (fds.empty() || !usable(fds[0])) return std::nullopt;
        return DiskOp{Kind::write, fds[0], {}, call.ours};
    }
    if (call.name == "fsync" || call.name == "fdatasync") {
        if (fds.empty() || !usable(fds[0])) return std::nullopt;
        return DiskOp{Kind::force, fds[0], {}, call.ours};
    }
    if (call.name == "rename" || call.name == "renameat" || call.name == "renameat2") {
        const std::vector<std::string> names = quoted_strings(call.args);
        if (names.size() < 2) return std::nullopt;
        return DiskOp{Kind::rename, whole(names[0], 0), whole(names[1], 1), call.ours};
    }
    if (call.name == "unlink" || call.name == "unlinkat") {
        const std::vector<std::string> names = quoted_strings(call.args);
        if (names.empty() || call.args.find("AT_REMOVEDIR") != std::string::npos) return std::nullopt;
        return DiskOp{Kind::remove, whole(names[0], 0), {}, call.ours};
    }
    return std::nullopt;
}

// What the disk is promised to hold at each moment of a recording. Folders
// are told from files by looking at them after the recording.
class DiskModel {
public:
    void apply(const DiskOp& op) {
        using Kind = DiskOp::Kind;
        switch (op.kind) {
        case Kind::open: {
            if (platform::is_directory(op.path)) return;
            const bool made = op.create && !names_.count(op.path);
            const std::uint64_t id = file_at(op.path);
            if (made) changed(op.path);
            if (op.truncate) files_[id].dirty = true;
            return;
        }
        case Kind::write: files_[file_at(op.path)].dirty = true; return;
        case Kind::force:
            if (platform::is_directory(op.path)) {
                pending_.erase(op.path);
            } else {
                File& f = files_[file_at(op.path)];
                f.dirty = false;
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

private:
    struct File {
        bool dirty = false;
        int forces = 0;
    };

    std::uint64_t file_at(const std::string& path) {
        if (auto at = names_.find(path); at != names_.end()) return at->second;
        const std::uint64_t id = next_++;
        names_[path] = id;  // there before the recording: whole, on the disk
        files_[id] = File{};
        return id;
    }

    void changed(const std::string& path) { pending_[platform::parent_path(path)].insert(path); }

    std::map<std::string, std::uint64_t> names_;
    std::map<std::uint64_t, File> files_;
    std::map<std::string, std::set<std::string>> pending_;  // folder -> names changed since its last force
    std::uint64_t next_ = 1;
};

}  // namespace quenwick::test
