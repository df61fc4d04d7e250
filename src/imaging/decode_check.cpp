#include "imaging/decode_check.h"

#include "imaging/decode_workers.h"
#include "imaging/page_format.h"

#include <tiffio.h>

#include <algorithm>

namespace quenwick::imaging {

namespace {

constexpr std::uint64_t kMaxStripDecode = std::uint64_t{64} << 20;    // larger strips are checked row by row
constexpr std::uint64_t kMaxDecodeBuffer = std::uint64_t{256} << 20;  // one tile or one row

// Decoding JPEG-compressed YCbCr as RGB lets libjpeg do the work in
// whatever row groups its subsampling needs; it also sets the decoded sizes.
void decode_as_checked(const TiffFile& file, const StoredPage& p) {
    if (p.compression == COMPRESSION_JPEG && p.photometric == PHOTOMETRIC_YCBCR) {
        TIFFSetField(file.get(), TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
}

// Decodes single strips or tiles of page 0 through a handle of its own.
class StrileDecoder {
public:
    StrileDecoder(const std::string& path, const StoredPage& p, CheckUnit unit)
        : file_(TiffFile::open_read(path)), p_(p), by_rows_(unit.by_rows) {
        decode_as_checked(file_, p);
        buffer_.resize(static_cast<std::size_t>(unit.bytes));
        if (by_rows_) {
            rows_per_strip_ = std::min(p.rows_per_strip, p.height);
            strips_per_plane_ = (p.height + rows_per_strip_ - 1) / rows_per_strip_;
        }
    }

    void check(std::uint32_t strile) {
        TIFF* tif = file_.get();
        const auto size = static_cast<tmsize_t>(buffer_.size());
        file_.clear_error();
        bool ok = true;
        if (p_.tiled) {
            ok = TIFFReadEncodedTile(tif, strile, buffer_.data(), size) >= 0;
        } else if (!by_rows_) {
            ok = TIFFReadEncodedStrip(tif, strile, buffer_.data(), size) >= 0;
        } else {
            const std::uint32_t plane = strile / strips_per_plane_;
            const std::uint32_t first = (strile % strips_per_plane_) * rows_per_strip_;
            const std::uint32_t last = std::min(p_.height, first + rows_per_strip_);
            for (std::uint32_t row = first; ok && row < last; ++row) {
                ok = TIFFReadScanline(tif, buffer_.data(), row, static_cast<std::uint16_t>(plane)) == 1;
            }
        }
        if (!ok || file_.has_error()) {
            file_.fail("cannot decode " + page0_of(file_.path()) + " (" + (p_.tiled ? "tile " : "strip ") +
                       std::to_string(strile) + ")");
        }
    }

private:
    TiffFile file_;
    const StoredPage& p_;
    bool by_rows_;
    std::vector<unsigned char> buffer_;
    std::uint32_t rows_per_strip_ = 0, strips_per_plane_ = 0;
};

}  // namespace

CheckUnit check_unit(const TiffFile& source, const StoredPage& p) {
    TIFF* tif = source.get();
    decode_as_checked(source, p);
    CheckUnit unit;
    if (p.tiled) {
        unit.bytes = TIFFTileSize64(tif);
    } else if (TIFFStripSize64(tif) <= kMaxStripDecode) {
        unit.bytes = TIFFStripSize64(tif);
    } else {
        unit.by_rows = true;
        unit.bytes = TIFFScanlineSize64(tif);
    }
    if (unit.bytes == 0 || unit.bytes > kMaxDecodeBuffer) {
        source.fail(page0_of(source.path()) + " is laid out in blocks too large to decode");
    }
    return unit;
}

PageCheck::PageCheck(const std::string& path, const StoredPage& p, CheckUnit unit)
    : path_(path), p_(p), unit_(unit), striles_(static_cast<std::uint32_t>(p.offsets.size())) {
    // Each worker holds its decode buffer and libtiff's buffer of the
    // compressed strip or tile.
    const std::uint64_t largest = *std::max_element(p.byte_counts.begin(), p.byte_counts.end());
    const std::uint64_t per_worker = unit.bytes + std::min(largest, kMaxDecodeBuffer);
    const unsigned workers = decode_workers(static_cast<std::size_t>(per_worker), striles_);
    threads_.reserve(workers);
    try {
        for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
    } catch (...) {
        stop_and_join();
        throw;
    }
}

PageCheck::~PageCheck() { stop_and_join(); }

void PageCheck::finish() {
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    if (error_) std::rethrow_exception(error_);
}

void PageCheck::work() {
    std::uint32_t strile = striles_;  // where an error that precedes every strip sorts
    try {
        StrileDecoder decoder(path_, p_, unit_);
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopped_ || next_ >= striles_) return;
                strile = next_++;
            }
            decoder.check(strile);
        }
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_ || strile < error_strile_) {
            error_ = std::current_exception();
            error_strile_ = strile;
        }
        stopped_ = true;
    }
}

void PageCheck::stop_and_join() noexcept {
    stopped_ = true;
    for (std::thread& t : threads_) t.join();
    threads_.clear();
}

}  // namespace quenwick::imaging
