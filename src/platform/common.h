// What the POSIX and the Win32 implementation share; for their use only,
// callers outside platform go through platform.h.
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenwick::platform::detail {

// Calls the hook set by set_file_op_hook(), if any; what it throws passes
// through, so the operation fails with it.
void call_file_op_hook(FileOp op, const std::string& source, const std::string& target);

// What tells this process apart from others started at the same moment, for
// random_name(): it goes into each thread's generator when that thread
// first asks.
std::uint64_t process_salt();

// The temporary file of write_file_atomic() for the file named `target_name`
// ("." + name + "." + random_name() + ".tmp", in the same
// folder, with only as much of the name as fits the longest file name),
// and whether `name` is one of them.
std::string atomic_temp_name(std::string_view target_name, std::string_view random);
bool is_atomic_temp_name(std::string_view name, std::string_view target_name);

// `n` bytes of a child's output appended to `into` while it holds fewer
// than `limit`, the rest counted in `dropped`.
void keep_output(std::string& into, const char* data, std::size_t n, std::size_t limit, std::uint64_t& dropped);

// The file that `path` ends at after every symbolic link on the way is
// followed; `path` itself when it is none. The end need not exist.
std::string resolve_links(const std::string& path);
// Removes a temporary file of write_file_atomic() unless the process that
// writes it is still at work; whether it is gone. Never raises.
bool remove_abandoned_temp(const std::string& path) noexcept;

// A system message with its inserts ("%1", "%2!s!") filled: Windows keeps
// them in texts such as "%1 is not a valid Win32 application." when asked
// without arguments. Each becomes the last component of `filename`; without
// one it is dropped, with the blank beside it.
std::string fill_inserts(std::string_view text, const std::optional<std::string>& filename);

}  // namespace quenwick::platform::detail
