// Proof that page 0 decodes, taken while its compressed strips are copied:
// every strip or tile is decoded once by libtiff on worker threads, so that
// a page whose data cannot be decoded fails before the original is
// replaced, at little more than the cost of the copy.
#pragma once

#include "imaging/page_copy.h"
#include "imaging/tiff_io.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quenwick::imaging {

// How page 0 is decoded to prove it readable: whole strips or tiles, or
// row by row for a strip too large to hold at once.
struct CheckUnit {
    std::uint64_t bytes = 0;
    bool by_rows = false;
};

// The unit for the page open in `source`; raises TiffError when even one
// row or tile is too large to decode.
CheckUnit check_unit(const TiffFile& source, const StoredPage& p);

// Decodes every strip or tile of page 0 on worker threads, each with a
// libtiff handle of its own. Memory: one decode buffer per worker.
//
// Workers take strips in ascending order and finish the one in hand when
// another fails, so every strip below a failed one has been checked too:
// the error raised is always that of the first bad strip, with any number
// of workers.
class PageCheck {
public:
    PageCheck(const std::string& path, const StoredPage& p, CheckUnit unit);
    ~PageCheck();
    PageCheck(const PageCheck&) = delete;
    PageCheck& operator=(const PageCheck&) = delete;

    // Whether a strip has failed already, so that the copy can stop early.
    bool failed() const { return stopped_.load(std::memory_order_relaxed); }

    // Waits for the workers; raises the error of the first strip that
    // failed, or the error that kept a worker from starting.
    void finish();

private:
    void work();
    void stop_and_join() noexcept;

    const std::string& path_;
    const StoredPage& p_;
    const CheckUnit unit_;
    const std::uint32_t striles_;
    std::vector<std::thread> threads_;

    std::mutex mutex_;
    std::atomic<bool> stopped_{false};
    std::uint32_t next_ = 0;  // the next strip a worker takes
    std::exception_ptr error_;
    std::uint32_t error_strile_ = 0;
};

}  // namespace quenwick::imaging
