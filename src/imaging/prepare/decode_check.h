// Proof that page 0 decodes, taken while its compressed strips are copied:
// every strip or tile is decoded once by libtiff on worker threads, so that
// a page whose data cannot be decoded fails before the original is
// replaced, at little more than the cost of the copy.
#pragma once

#include "imaging/prepare/stored_page.h"
#include "imaging/tiff/tiff_io.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quenwick::imaging {

// How page 0 is decoded to prove it readable: by libtiff, whole strips or
// tiles, or row by row for a strip too large to hold at once; or, where
// libtiff would have to hold more than the memory allows (a row or tile too
// large, compressed data too large to read in one piece), by this program
// in pieces, for the codecs whose data it can follow: none, LZW, PackBits
// and Deflate. Other codecs' rows, tiles and compressed strips are then
// held whole by libtiff.
struct CheckUnit {
    std::uint64_t bytes = 0;  // libtiff's decode buffer; 0 when every strip is checked in pieces
    bool by_rows = false;
    bool in_pieces = false;   // the data can be checked in pieces
};

// The unit for the page open in `source`; raises TiffError when page 0
// claims rows or tiles larger than any that can be held.
CheckUnit check_unit(const TiffFile& source, const StoredPage& p);

// Raises TiffError, before anything is decoded, when a row of page 0 (as the
// file claims it) is larger than the memory budget: a codec that cannot be
// followed in pieces decodes at least a row at once.
void check_row_fits(const TiffFile& source, const StoredPage& p);

// Decodes every strip or tile of page 0 on worker threads, each with a
// libtiff handle of its own. Memory: one decode buffer and one strip's
// compressed data per worker, both bounded whatever the page's size, and
// allocated only as the data is really there.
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
