// How many threads decode a page at once, each with a libtiff handle of its
// own. The JPEG export and the two-page preparation both decode page 0 this
// way and share the rule, so that neither asks more of the machine.
#pragma once

#include "imaging/tiff/memory_budget.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace quenwick::imaging {

inline constexpr unsigned kMostDecodeWorkers = 8;

// Half the processors we may run on, at most 8: the thread that writes the result
// keeps a processor, and hyperthreads (or a virtual machine's shared cores)
// add little to decoding. Never more than there are units of work, fewer
// when the buffers of `per_worker` bytes each would pass the memory above,
// and always at least one.
inline unsigned decode_workers(std::size_t per_worker, std::uint64_t units) {
    const unsigned half = platform::usable_cores() / 2;
    const std::size_t by_memory = kDecodeMemory / std::max<std::size_t>(1, per_worker);
    const std::uint64_t n = std::min<std::uint64_t>({half, kMostDecodeWorkers, units, by_memory});
    return std::max<unsigned>(1, static_cast<unsigned>(n));
}

}  // namespace quenwick::imaging
