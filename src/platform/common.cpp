// The parts of the platform interface that need no system call, so both
// implementations share them: the file-operation test seam, what is derived
// from status(), and the random part of temporary file names.
#include "platform/common.h"

#include <atomic>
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

std::string random_name(std::uint64_t salt) {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 engine{std::random_device{}() ^ salt};
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::uint64_t value = engine() ^ counter.fetch_add(1);
    std::string out;
    for (int i = 0; i < 10; ++i) {
        out += kDigits[value % 36];
        value /= 36;
    }
    return out;
}

}  // namespace detail

void set_file_op_hook(FileOpHook hook) { file_op_hook() = std::move(hook); }

std::int64_t modification_time(const std::string& path) { return status(path).mtime_ns; }

}  // namespace quenwick::platform
