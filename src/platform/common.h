// What the POSIX and the Win32 implementation share; for their use only,
// callers outside platform go through platform.h.
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <string>

namespace quenwick::platform::detail {

// Calls the hook set by set_file_op_hook(), if any; what it throws passes
// through, so the operation fails with it.
void call_file_op_hook(FileOp op, const std::string& source, const std::string& target);

// Ten random letters and digits for a file name no other process or thread
// picks at the same time. `salt` tells this process apart from others started
// at the same moment; it goes into the calling thread's generator when that
// thread first asks.
std::string random_name(std::uint64_t salt);

}  // namespace quenwick::platform::detail
