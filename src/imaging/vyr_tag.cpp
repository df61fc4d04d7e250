// The two-page layout that the host and the plug-ins share, and the Vyr tag
// (65006) that carries the edit recipe on page 1.
//
// Preparing a re-edit writes page 0 twice into a new classic TIFF beside the
// original and only then replaces the original with it, so a failure before
// the replace leaves the user's file untouched; the metadata is copied back
// by ExifTool from a short-lived inner backup. Page 0 is never held in
// memory whole: its compressed strips or tiles are copied as they are, in
// chunks, with the tags needed to decode them, while worker threads have
// libtiff decode each one (a page in one huge strip row by row) to prove
// the page readable. Only where such a copy could not be decoded (a codec
// that keeps state in tags of its own) is the page decoded and encoded
// again, strip by strip. The copy is thus pixel-identical and costs little
// more than a file copy.
//
// The recipe is read back from the directory entry itself rather than
// through libtiff, which would cut the last character of an ASCII value
// that lacks its NUL and would pass over a value it cannot read as if the
// tag were missing.
#include "imaging/vyr_tag.h"

#include "core/log.h"
#include "core/retry.h"
#include "core/unicode.h"
#include "imaging/decode_workers.h"
#include "imaging/exiftool.h"
#include "imaging/tiff_io.h"
#include "platform/platform.h"

#include <tiffio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quenwick::imaging {

namespace {

constexpr std::uint64_t kChunk = std::uint64_t{4} << 20;               // raw copy buffer
constexpr std::uint64_t kMaxStripDecode = std::uint64_t{64} << 20;     // larger strips are checked row by row
constexpr std::uint64_t kMaxDecodeBuffer = std::uint64_t{256} << 20;   // one tile, one row, one re-encoded strip
constexpr std::uint64_t kClassicLimit = 0xFFFFFFFFull;

// Runs at scope exit, also when an error leaves the scope.
template <class F>
class Finally {
public:
    explicit Finally(F f) : f_(std::move(f)) {}
    ~Finally() { f_(); }
    Finally(const Finally&) = delete;
    Finally& operator=(const Finally&) = delete;

private:
    F f_;
};

// The TIFF's bytes, read at given offsets, for the raw copy and the
// directory entries; every read is checked against the file's size.
class RawFile {
public:
    explicit RawFile(const std::string& path)
        : path_(path), file_(platform::open_file(path, "rb")), size_(platform::status(path).size) {}
    ~RawFile() { std::fclose(file_); }
    RawFile(const RawFile&) = delete;
    RawFile& operator=(const RawFile&) = delete;

    const std::string& path() const { return path_; }
    std::uint64_t size() const { return size_; }
    bool holds(std::uint64_t offset, std::uint64_t length) const {
        return offset <= size_ && length <= size_ - offset;
    }
    void read(std::uint64_t offset, void* buffer, std::size_t length) {
        if (!holds(offset, length)) throw TiffError(path_ + " is truncated: data lies beyond the end of the file");
#ifdef _WIN32
        bool placed = _fseeki64(file_, static_cast<long long>(offset), SEEK_SET) == 0;
#else
        bool placed = fseeko(file_, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
        if (!placed || std::fread(buffer, 1, length, file_) != length) {
            throw TiffError("cannot read " + path_ + " at offset " + std::to_string(offset));
        }
    }

private:
    std::string path_;
    std::FILE* file_;
    std::uint64_t size_;
};

// ---- page 0 as it must be written again ------------------------------------

struct PageLayout {
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 1, samples = 1, sample_format = SAMPLEFORMAT_UINT;
    std::uint16_t photometric = 0, planar = PLANARCONFIG_CONTIG, compression = COMPRESSION_NONE;
    std::uint16_t fill_order = FILLORDER_MSB2LSB;
    std::optional<std::uint16_t> predictor;
    bool tiled = false;
    std::uint32_t rows_per_strip = 0, tile_width = 0, tile_length = 0;
    std::vector<std::uint16_t> extra_samples;
    std::array<std::vector<std::uint16_t>, 3> colormap;
    std::optional<std::array<std::uint16_t, 2>> ycbcr_subsampling;
    std::optional<std::uint16_t> ycbcr_positioning;
    std::optional<std::array<float, 3>> ycbcr_coefficients;
    std::optional<std::array<float, 6>> reference_black_white;
    std::string jpeg_tables;
    std::optional<std::uint16_t> ink_set;
    std::optional<std::uint32_t> t4_options, t6_options;
    std::vector<std::uint64_t> offsets, byte_counts;
    bool big_endian = false;
    bool raw_copy = true;
};

// Codecs whose compressed data decodes from the file's ordinary tags alone,
// so that copying it with those tags gives the same pixels.
bool raw_copy_keeps_pixels(std::uint16_t compression) {
    switch (compression) {
    case COMPRESSION_NONE:
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
    case COMPRESSION_LZW:
    case COMPRESSION_JPEG:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
    case COMPRESSION_PACKBITS:
    case COMPRESSION_JBIG:
    case COMPRESSION_LZMA:
    case COMPRESSION_ZSTD:
    case COMPRESSION_WEBP:
        return true;
    default:
        return false;
    }
}

PageLayout read_layout(const TiffFile& source) {
    TIFF* tif = source.get();
    PageLayout p;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &p.width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &p.height) ||
        p.width == 0 || p.height == 0) {
        source.fail("page 0 of " + source.path() + " has no image size");
    }
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &p.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &p.samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &p.sample_format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &p.planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &p.compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &p.fill_order);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &p.photometric)) {
        source.fail("page 0 of " + source.path() + " has no photometric interpretation");
    }
    if (p.compression == COMPRESSION_OJPEG) {
        throw TiffError("page 0 of " + source.path() +
                        " uses old-style JPEG compression, which cannot be written again");
    }
    if (!TIFFIsCODECConfigured(p.compression)) {
        throw TiffError("page 0 of " + source.path() + " uses compression scheme " + std::to_string(p.compression) +
                        ", which this program cannot decode");
    }
    std::uint16_t predictor = 0;
    if (TIFFGetField(tif, TIFFTAG_PREDICTOR, &predictor)) p.predictor = predictor;

    p.tiled = TIFFIsTiled(tif) != 0;
    if (p.tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &p.tile_width);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &p.tile_length);
    } else {
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &p.rows_per_strip);
    }

    std::uint16_t extra_count = 0;
    std::uint16_t* extra = nullptr;
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) && extra_count > 0) {
        p.extra_samples.assign(extra, extra + extra_count);
    }
    std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (p.photometric == PHOTOMETRIC_PALETTE && TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue)) {
        const std::size_t entries = std::size_t{1} << std::min<std::uint16_t>(p.bits, 16);
        p.colormap = {std::vector<std::uint16_t>(red, red + entries), std::vector<std::uint16_t>(green, green + entries),
                      std::vector<std::uint16_t>(blue, blue + entries)};
    }
    if (p.photometric == PHOTOMETRIC_YCBCR) {
        std::uint16_t h = 2, v = 2, positioning = 1;
        TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &h, &v);
        p.ycbcr_subsampling = std::array<std::uint16_t, 2>{h, v};
        if (TIFFGetField(tif, TIFFTAG_YCBCRPOSITIONING, &positioning)) p.ycbcr_positioning = positioning;
        float* values = nullptr;
        if (TIFFGetField(tif, TIFFTAG_YCBCRCOEFFICIENTS, &values) && values) {
            p.ycbcr_coefficients = std::array<float, 3>{values[0], values[1], values[2]};
        }
    }
    float* reference = nullptr;
    if (TIFFGetField(tif, TIFFTAG_REFERENCEBLACKWHITE, &reference) && reference) {
        std::array<float, 6> r{};
        std::copy(reference, reference + 6, r.begin());
        p.reference_black_white = r;
    }
    if (p.compression == COMPRESSION_JPEG) {
        std::uint32_t count = 0;
        void* tables = nullptr;
        if (TIFFGetField(tif, TIFFTAG_JPEGTABLES, &count, &tables) && tables && count > 0) {
            p.jpeg_tables.assign(static_cast<const char*>(tables), count);
        }
    }
    std::uint16_t ink_set = 0;
    if (p.photometric == PHOTOMETRIC_SEPARATED && TIFFGetField(tif, TIFFTAG_INKSET, &ink_set)) p.ink_set = ink_set;
    std::uint32_t options = 0;
    if (p.compression == COMPRESSION_CCITTFAX3 && TIFFGetField(tif, TIFFTAG_GROUP3OPTIONS, &options)) p.t4_options = options;
    if (p.compression == COMPRESSION_CCITTFAX4 && TIFFGetField(tif, TIFFTAG_GROUP4OPTIONS, &options)) p.t6_options = options;

    const std::uint32_t striles = p.tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    if (striles == 0) source.fail("page 0 of " + source.path() + " has no image data");
    p.offsets.resize(striles);
    p.byte_counts.resize(striles);
    for (std::uint32_t i = 0; i < striles; ++i) {
        int failed = 0;
        p.offsets[i] = TIFFGetStrileOffsetWithErr(tif, i, &failed);
        if (!failed) p.byte_counts[i] = TIFFGetStrileByteCountWithErr(tif, i, &failed);
        if (failed) source.fail("cannot read the data locations of page 0 of " + source.path());
    }
    p.big_endian = TIFFIsBigEndian(tif) != 0;
    p.raw_copy = raw_copy_keeps_pixels(p.compression);
    return p;
}

// Classic TIFF holds 32-bit offsets: both copies of the data, their
// location tables and the few tags must fit below 4 GiB.
void check_fits_classic_tiff(const PageLayout& p, const std::string& path) {
    std::uint64_t data = 0;
    for (std::uint64_t n : p.byte_counts) data += n;
    const std::uint64_t per_page = data + p.byte_counts.size() * 8 + p.jpeg_tables.size() +
                                   p.colormap[0].size() * 6 + p.extra_samples.size() * 2 + 4096;
    if (2 * per_page > kClassicLimit) {
        throw TiffError("page 0 of " + path + " is too large to be written twice into a classic TIFF (" +
                        std::to_string(2 * per_page) + " bytes, more than 4 GiB)");
    }
}

void write_layout_tags(const TiffFile& out, const PageLayout& p) {
    TIFF* tif = out.get();
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width) && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.height) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, p.bits) && TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, p.samples) &&
              TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, p.sample_format) &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, p.planar) && TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, p.photometric) &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, p.compression);
    if (ok && p.fill_order != FILLORDER_MSB2LSB) ok = TIFFSetField(tif, TIFFTAG_FILLORDER, p.fill_order);
    if (ok && p.predictor) ok = TIFFSetField(tif, TIFFTAG_PREDICTOR, *p.predictor);
    if (ok && p.tiled) {
        ok = TIFFSetField(tif, TIFFTAG_TILEWIDTH, p.tile_width) && TIFFSetField(tif, TIFFTAG_TILELENGTH, p.tile_length);
    } else if (ok) {
        ok = TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, p.rows_per_strip);
    }
    if (ok && !p.extra_samples.empty()) {
        ok = TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(p.extra_samples.size()),
                          p.extra_samples.data());
    }
    if (ok && !p.colormap[0].empty()) {
        ok = TIFFSetField(tif, TIFFTAG_COLORMAP, p.colormap[0].data(), p.colormap[1].data(), p.colormap[2].data());
    }
    if (ok && p.ycbcr_subsampling) {
        ok = TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, (*p.ycbcr_subsampling)[0], (*p.ycbcr_subsampling)[1]);
    }
    if (ok && p.ycbcr_positioning) ok = TIFFSetField(tif, TIFFTAG_YCBCRPOSITIONING, *p.ycbcr_positioning);
    if (ok && p.ycbcr_coefficients) ok = TIFFSetField(tif, TIFFTAG_YCBCRCOEFFICIENTS, p.ycbcr_coefficients->data());
    if (ok && p.reference_black_white) {
        ok = TIFFSetField(tif, TIFFTAG_REFERENCEBLACKWHITE, p.reference_black_white->data());
    }
    if (ok && p.raw_copy && !p.jpeg_tables.empty()) {
        ok = TIFFSetField(tif, TIFFTAG_JPEGTABLES, static_cast<std::uint32_t>(p.jpeg_tables.size()),
                          p.jpeg_tables.data());
    }
    if (ok && p.ink_set) ok = TIFFSetField(tif, TIFFTAG_INKSET, *p.ink_set);
    if (ok && p.t4_options) ok = TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, *p.t4_options);
    if (ok && p.t6_options) ok = TIFFSetField(tif, TIFFTAG_GROUP4OPTIONS, *p.t6_options);
    if (!ok) out.fail("cannot describe page 0 in " + out.path());
    const std::uint32_t striles = p.tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    if (striles != p.offsets.size()) out.fail("page 0 does not divide into the same strips in " + out.path());
}

// How page 0 is decoded to prove it readable: whole strips or tiles, or
// row by row for a strip too large to hold at once.
struct CheckUnit {
    std::uint64_t bytes = 0;
    bool by_rows = false;
};

// Decoding JPEG-compressed YCbCr as RGB lets libjpeg do the work in
// whatever row groups its subsampling needs; it also sets the decoded sizes.
void decode_as_checked(const TiffFile& file, const PageLayout& p) {
    if (p.compression == COMPRESSION_JPEG && p.photometric == PHOTOMETRIC_YCBCR) {
        TIFFSetField(file.get(), TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
}

CheckUnit check_unit(const TiffFile& source, const PageLayout& p) {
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
        source.fail("page 0 of " + source.path() + " is laid out in blocks too large to decode");
    }
    return unit;
}

// Decodes single strips or tiles of page 0 through a handle of its own.
class StrileDecoder {
public:
    StrileDecoder(const std::string& path, const PageLayout& p, CheckUnit unit)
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
            file_.fail("cannot decode page 0 of " + file_.path() + " (" + (p_.tiled ? "tile " : "strip ") +
                       std::to_string(strile) + ")");
        }
    }

private:
    TiffFile file_;
    const PageLayout& p_;
    bool by_rows_;
    std::vector<unsigned char> buffer_;
    std::uint32_t rows_per_strip_ = 0, strips_per_plane_ = 0;
};

// Decodes every strip or tile of page 0 on worker threads while the caller
// copies the compressed data, so that a page whose data libtiff cannot
// decode fails before the original is replaced, at little more than the
// cost of the copy. Memory: one decode buffer per worker.
//
// Workers take strips in ascending order and finish the one in hand when
// another fails, so every strip below a failed one has been checked too:
// the error raised is always that of the first bad strip, with any number
// of workers.
class PageCheck {
public:
    PageCheck(const std::string& path, const PageLayout& p, CheckUnit unit)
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
    ~PageCheck() { stop_and_join(); }
    PageCheck(const PageCheck&) = delete;
    PageCheck& operator=(const PageCheck&) = delete;

    // Whether a strip has failed already, so that the copy can stop early.
    bool failed() const { return stopped_.load(std::memory_order_relaxed); }

    // Waits for the workers; raises the error of the first strip that
    // failed, or the error that kept a worker from starting.
    void finish() {
        for (std::thread& t : threads_) t.join();
        threads_.clear();
        if (error_) std::rethrow_exception(error_);
    }

private:
    void work() {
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

    void stop_and_join() noexcept {
        stopped_ = true;
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }

    const std::string& path_;
    const PageLayout& p_;
    const CheckUnit unit_;
    const std::uint32_t striles_;
    std::vector<std::thread> threads_;

    std::mutex mutex_;
    std::atomic<bool> stopped_{false};
    std::uint32_t next_ = 0;  // the next strip a worker takes
    std::exception_ptr error_;
    std::uint32_t error_strile_ = 0;
};

void copy_raw_strile(RawFile& raw, const TiffFile& out, const PageLayout& p, std::uint32_t strile,
                     std::vector<unsigned char>& chunk) {
    std::uint64_t offset = p.offsets[strile];
    std::uint64_t remaining = p.byte_counts[strile];
    do {
        const std::size_t n = static_cast<std::size_t>(std::min(remaining, kChunk));
        raw.read(offset, chunk.data(), n);
        // Written in pieces: each call appends to the same strip or tile.
        tmsize_t written = p.tiled ? TIFFWriteRawTile(out.get(), strile, chunk.data(), static_cast<tmsize_t>(n))
                                   : TIFFWriteRawStrip(out.get(), strile, chunk.data(), static_cast<tmsize_t>(n));
        if (written != static_cast<tmsize_t>(n)) out.fail("cannot write " + out.path());
        offset += n;
        remaining -= n;
    } while (remaining > 0);
}

// One decoded strip or tile, encoded again with the page's own compression.
void write_decoded_strile(TiffFile& source, const TiffFile& out, const PageLayout& p, std::uint32_t strile,
                          std::vector<unsigned char>& buffer) {
    const tmsize_t size = static_cast<tmsize_t>(buffer.size());
    source.clear_error();
    tmsize_t n = p.tiled ? TIFFReadEncodedTile(source.get(), strile, buffer.data(), size)
                         : TIFFReadEncodedStrip(source.get(), strile, buffer.data(), size);
    if (n < 0 || source.has_error()) source.fail("cannot decode page 0 of " + source.path());
    tmsize_t written = p.tiled ? TIFFWriteEncodedTile(out.get(), strile, buffer.data(), n)
                               : TIFFWriteEncodedStrip(out.get(), strile, buffer.data(), n);
    if (written < 0) out.fail("cannot encode page 0 again in " + out.path());
}

// Page 0 of `source_path` written as pages 0 and 1 of a new classic TIFF at
// `target_path`.
void write_page0_twice(const std::string& source_path, const std::string& target_path) {
    TiffFile source = TiffFile::open_read(source_path);
    PageLayout layout = read_layout(source);
    RawFile raw(source_path);
    for (std::size_t i = 0; i < layout.offsets.size(); ++i) {
        if (!raw.holds(layout.offsets[i], layout.byte_counts[i])) {
            throw TiffError("page 0 of " + source_path + " is truncated: " + (layout.tiled ? "tile " : "strip ") +
                            std::to_string(i) + " lies beyond the end of the file");
        }
    }
    check_fits_classic_tiff(layout, source_path);
    if (!layout.raw_copy) {
        std::uint64_t unit = layout.tiled ? TIFFTileSize64(source.get()) : TIFFStripSize64(source.get());
        if (unit == 0 || unit > kMaxDecodeBuffer) {
            source.fail("page 0 of " + source_path + " is laid out in blocks too large to encode again");
        }
    }
    std::optional<CheckUnit> unit;
    if (layout.raw_copy) unit = check_unit(source, layout);
    TiffFile out = TiffFile::open_write(target_path,
                                        layout.big_endian ? ByteOrder::big_endian : ByteOrder::little_endian);
    std::vector<unsigned char> chunk;
    std::optional<PageCheck> check;
    if (layout.raw_copy) {
        chunk.resize(static_cast<std::size_t>(
            std::min(kChunk, *std::max_element(layout.byte_counts.begin(), layout.byte_counts.end()) + 1)));
        check.emplace(source_path, layout, *unit);
    } else {
        chunk.resize(static_cast<std::size_t>(layout.tiled ? TIFFTileSize64(source.get())
                                                           : TIFFStripSize64(source.get())));
    }
    const auto striles = static_cast<std::uint32_t>(layout.offsets.size());
    for (int page = 0; page < 2; ++page) {
        write_layout_tags(out, layout);
        for (std::uint32_t i = 0; i < striles; ++i) {
            if (!layout.raw_copy) {
                write_decoded_strile(source, out, layout, i, chunk);
            } else {
                if (check->failed()) check->finish();  // raises that strip's error
                copy_raw_strile(raw, out, layout, i, chunk);
            }
        }
        if (!TIFFWriteDirectory(out.get())) out.fail("cannot write page " + std::to_string(page) + " of " + target_path);
    }
    if (check) check->finish();
    out.close();
}

// ---- the Vyr tag read from a directory entry --------------------------------

enum class Order { little, big };

struct EntryReader {
    RawFile& raw;
    Order order;
    bool big_tiff;

    std::uint64_t get(const unsigned char* at, int bytes) const {
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) {
            const int shift = order == Order::little ? 8 * i : 8 * (bytes - 1 - i);
            v |= static_cast<std::uint64_t>(at[i]) << shift;
        }
        return v;
    }
};

int type_size(std::uint16_t type) {
    switch (type) {
    case TIFF_BYTE: case TIFF_ASCII: case TIFF_SBYTE: case TIFF_UNDEFINED: return 1;
    case TIFF_SHORT: case TIFF_SSHORT: return 2;
    case TIFF_LONG: case TIFF_SLONG: case TIFF_FLOAT: case TIFF_IFD: return 4;
    case TIFF_RATIONAL: case TIFF_SRATIONAL: case TIFF_DOUBLE: case TIFF_LONG8: case TIFF_SLONG8: case TIFF_IFD8: return 8;
    default: return 0;
    }
}

std::string number_text(double v) {
    char text[64];
    auto result = std::to_chars(text, text + sizeof text, v);
    return std::string(text, result.ptr);
}

// A value of a numeric field type as text: the numbers joined by blanks,
// rationals as numerator/denominator.
std::string numbers_as_text(const EntryReader& r, std::uint16_t type, const std::string& bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const int size = type_size(type);
    std::string text;
    for (std::size_t at = 0; at + size <= bytes.size(); at += size) {
        if (!text.empty()) text += ' ';
        switch (type) {
        case TIFF_SBYTE: text += std::to_string(static_cast<std::int8_t>(data[at])); break;
        case TIFF_SHORT: text += std::to_string(r.get(data + at, 2)); break;
        case TIFF_SSHORT: text += std::to_string(static_cast<std::int16_t>(r.get(data + at, 2))); break;
        case TIFF_LONG: case TIFF_IFD: text += std::to_string(r.get(data + at, 4)); break;
        case TIFF_SLONG: text += std::to_string(static_cast<std::int32_t>(r.get(data + at, 4))); break;
        case TIFF_LONG8: case TIFF_IFD8: text += std::to_string(r.get(data + at, 8)); break;
        case TIFF_SLONG8: text += std::to_string(static_cast<std::int64_t>(r.get(data + at, 8))); break;
        case TIFF_RATIONAL:
            text += std::to_string(r.get(data + at, 4)) + "/" + std::to_string(r.get(data + at + 4, 4));
            break;
        case TIFF_SRATIONAL:
            text += std::to_string(static_cast<std::int32_t>(r.get(data + at, 4))) + "/" +
                    std::to_string(static_cast<std::int32_t>(r.get(data + at + 4, 4)));
            break;
        case TIFF_FLOAT: {
            auto bits = static_cast<std::uint32_t>(r.get(data + at, 4));
            float f;
            std::memcpy(&f, &bits, 4);
            text += number_text(f);
            break;
        }
        case TIFF_DOUBLE: {
            std::uint64_t bits = r.get(data + at, 8);
            double d;
            std::memcpy(&d, &bits, 8);
            text += number_text(d);
            break;
        }
        default: break;
        }
    }
    return text;
}

// Bytes that are not UTF-8 are taken as Latin-1, the character set of the
// TIFF ASCII type's older writers, so that no character is lost.
std::string ascii_text(std::string bytes) {
    if (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
    if (core::is_valid_utf8(bytes)) return bytes;
    std::string text;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else {
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return text;
}

// The text of a Vyr tag value: bytes must be UTF-8, ASCII loses its NUL,
// numbers are written out.
std::string value_text(const EntryReader& r, std::uint16_t type, std::string bytes, const std::string& where) {
    switch (type) {
    case TIFF_BYTE:
    case TIFF_UNDEFINED:
        if (!core::is_valid_utf8(bytes)) throw platform::EncodingError(where + " is not valid UTF-8");
        return bytes;
    case TIFF_ASCII:
        return ascii_text(std::move(bytes));
    default:
        return numbers_as_text(r, type, bytes);
    }
}

// What one directory says: the Vyr tag when it has one, and where the next
// directory lies (0 at the end of the chain).
struct Directory {
    std::optional<std::string> vyr_tag;
    std::uint64_t next = 0;
};

Directory read_directory(const EntryReader& r, std::uint64_t offset, int page, const std::string& path) {
    const std::string where = "tag " + std::to_string(CUSTOM_TAG_ID) + " on page " + std::to_string(page) + " of " + path;
    const int count_size = r.big_tiff ? 8 : 2;
    const int entry_size = r.big_tiff ? 20 : 12;
    const int inline_size = r.big_tiff ? 8 : 4;
    const auto truncated = [&] { return TiffError("page " + std::to_string(page) + " of " + path + " is truncated"); };
    unsigned char head[8];
    if (!r.raw.holds(offset, count_size)) throw truncated();
    r.raw.read(offset, head, static_cast<std::size_t>(count_size));
    const std::uint64_t entries = r.get(head, count_size);
    if (entries > (r.raw.size() - offset - count_size) / entry_size) throw truncated();
    const std::uint64_t table_size = entries * entry_size;
    if (!r.raw.holds(offset + count_size, table_size + inline_size)) throw truncated();
    std::vector<unsigned char> table(static_cast<std::size_t>(table_size + inline_size));
    r.raw.read(offset + count_size, table.data(), table.size());
    Directory dir;
    dir.next = r.get(table.data() + table_size, inline_size);
    for (std::uint64_t i = 0; i < entries; ++i) {
        const unsigned char* e = table.data() + i * entry_size;
        if (r.get(e, 2) != static_cast<std::uint64_t>(CUSTOM_TAG_ID)) continue;
        const auto type = static_cast<std::uint16_t>(r.get(e + 2, 2));
        const std::uint64_t count = r.get(e + 4, r.big_tiff ? 8 : 4);
        const int size = type_size(type);
        if (size == 0) throw TiffError(where + " has the unknown field type " + std::to_string(type));
        if (count > r.raw.size() / size) {
            throw TiffError(where + " claims " + std::to_string(count) + " values, more than the file holds");
        }
        const std::uint64_t length = count * size;
        std::string bytes(static_cast<std::size_t>(length), '\0');
        const unsigned char* value_field = e + (r.big_tiff ? 12 : 8);
        if (length <= static_cast<std::uint64_t>(inline_size)) {
            std::memcpy(bytes.data(), value_field, static_cast<std::size_t>(length));
        } else {
            const std::uint64_t at = r.get(value_field, inline_size);
            if (!r.raw.holds(at, length)) throw TiffError(where + " lies beyond the end of the file");
            r.raw.read(at, bytes.data(), bytes.size());
        }
        dir.vyr_tag = value_text(r, type, std::move(bytes), where);
        break;
    }
    return dir;
}

}  // namespace

void duplica_frame0_su_frame1(const std::string& file_tiff, const std::string& exiftool) {
    const std::string backup = file_tiff + ".OrvRun.bak";
    const std::string temporary = file_tiff + ".OrvRun.tmp";
    core::log_info("Duplicating frame 0 -> frame 1 (backup: %s)", backup);
    core::log_file_diagnostics(file_tiff);
    platform::copy_file(file_tiff, backup, platform::CopyMode::content_only);

    Finally clean_up([&] {
        core::_remove_quiet(backup);
        core::_remove_quiet(temporary);
    });
    write_page0_twice(file_tiff, temporary);
    core::retry_on_lock([&] { platform::replace_file(temporary, file_tiff); }, "TIFF replace");
    remove_stale_exiftool_temp(file_tiff);
    run_exiftool({exiftool, "-overwrite_original", "-tagsFromFile", path_argument(backup), "-all:all", "-ICC_Profile",
                  path_argument(file_tiff)});
}

void scrivi_tag_in_tiff(const std::string& file_tiff, const std::string& tag_json_string,
                        const std::string& exiftool, const std::string& exiftool_config) {
    const std::string recipe = platform::make_unique_temp_file(".txt");
    Finally clean_up([&] { core::_remove_quiet(recipe); });
    platform::write_file(recipe, core::to_crlf(core::normalize_newlines(tag_json_string)));
    const std::string tag = CUSTOM_TAG_NAME;
    remove_stale_exiftool_temp(file_tiff);
    run_exiftool({exiftool, "-config", path_argument(exiftool_config), "-overwrite_original", "-IFD0:" + tag + "=",
                  "-IFD1:" + tag + "<=" + recipe, path_argument(file_tiff)});
}

std::optional<std::string> leggi_tag_da_tiff(const std::string& file_tiff) {
    TiffFile tiff = TiffFile::open_read(file_tiff);
    RawFile raw(file_tiff);
    unsigned char magic[2];
    raw.read(0, magic, 2);
    EntryReader reader{raw, magic[0] == 'M' ? Order::big : Order::little, TIFFIsBigTIFF(tiff.get()) != 0};
    // libtiff walks the chain of directories and checks each one; its
    // entries are then read here. libtiff stops quietly at a loop, so a
    // chain that goes on where libtiff stops is a broken file, not its end.
    for (int page = 0;; ++page) {
        Directory dir = read_directory(reader, TIFFCurrentDirOffset(tiff.get()), page, file_tiff);
        if (dir.vyr_tag) return dir.vyr_tag;
        if (dir.next == 0) return std::nullopt;
        tiff.clear_error();
        if (!TIFFReadDirectory(tiff.get())) {
            tiff.fail("cannot read page " + std::to_string(page + 1) + " of " + file_tiff +
                      " (its directories are broken or form a loop)");
        }
    }
}

}  // namespace quenwick::imaging
