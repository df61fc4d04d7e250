// The decode check that runs beside the page copy: worker threads, each
// with a libtiff handle of its own, decode every strip or tile once and
// throw the pixels away. It only ever reads the source, and never holds
// more of a strip than the memory budget allows: a strip too large for
// libtiff is followed here in pieces, for the codecs whose data allow it.
#include "imaging/prepare/decode_check.h"

#include "imaging/tiff/decode_workers.h"
#include "imaging/tiff/ifd_reader.h"
#include "imaging/tiff/memory_budget.h"
#include "imaging/tiff/page_format.h"
#include "imaging/tiff/strip_stream.h"

#include <tiffio.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace quenwick::imaging {

namespace {

std::string unit_name(const StoredPage& p, std::uint32_t strile) {
    return (p.tiled ? "tile " : "strip ") + std::to_string(strile);
}

// Decoding JPEG-compressed YCbCr as RGB lets libjpeg do the work in
// whatever row groups its subsampling needs; it also sets the decoded sizes.
void decode_as_checked(const TiffFile& file, const StoredPage& p) {
    if (p.compression == COMPRESSION_JPEG && p.photometric == PHOTOMETRIC_YCBCR) {
        TIFFSetField(file.get(), TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
}

// Whether the data can be checked in pieces here with libtiff's verdict:
// uncompressed data is readable when it is all there; LZW, PackBits and
// Deflate data when it decodes to the strip's size (in the fill order that
// needs no reversal), and libtiff's predictors cannot fail on the sample
// sizes they accept.
bool checkable_in_pieces(const StoredPage& p) {
    if (p.compression == COMPRESSION_NONE) return true;
    if (!StripStream::decodes(p.compression) || p.fill_order != FILLORDER_MSB2LSB) return false;
    if (p.compression == COMPRESSION_PACKBITS) return true;  // libtiff applies no predictor to it
    const std::uint16_t predictor = p.predictor.value_or(PREDICTOR_NONE);
    return predictor == PREDICTOR_NONE ||
           (predictor == PREDICTOR_HORIZONTAL && (p.bits == 8 || p.bits == 16 || p.bits == 32 || p.bits == 64));
}

bool is_deflate(std::uint16_t compression) {
    return compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE;
}

// Decodes one strip in pieces, output thrown away. Like libtiff (which
// hands a whole strip to its codec) it accepts data that gives at least the
// strip's bytes and is sound up to there; a Deflate stream must then either
// go on or end with its checksum right. An empty optional when the data is
// sound, otherwise what is wrong.
std::optional<std::string> decode_check(StripStream& stream, std::uint16_t compression, RawFile& raw,
                                        std::uint64_t offset, std::uint64_t length, std::uint64_t expected,
                                        unsigned char* out) {
    const auto read = [&raw](std::uint64_t at, unsigned char* into, std::size_t size) {
        raw.read(at, into, size);
        return true;
    };
    if (!stream.start(offset, length, read)) {
        throw TiffError(std::string("cannot start the ") + StripStream::codec_name(compression) + " decoder");
    }
    std::uint64_t produced = 0;
    StripStream::Result result;
    while (produced < expected && result.end == StripStream::End::filled) {
        result = stream.decode(out, static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, expected - produced)));
        produced += result.produced;
    }
    // Once the strip is full, one byte more tells a Deflate stream that goes
    // on from one that ends, and makes zlib check the checksum there. libtiff
    // asks nothing of the other codecs' data past the strip's bytes.
    if (produced >= expected) {
        if (!is_deflate(compression)) return std::nullopt;
        unsigned char probe = 0;
        result = stream.decode(&probe, 1);
    }
    switch (result.end) {
    case StripStream::End::filled: return std::nullopt;  // the stream goes on
    case StripStream::End::stream_ended:
        if (produced >= expected) return std::nullopt;
        return "its data ends after " + std::to_string(produced) + " of " + std::to_string(expected) + " bytes";
    case StripStream::End::cut_off:
    case StripStream::End::unreadable: return std::string("its compressed data is cut off");
    case StripStream::End::broken: break;
    }
    return std::string("its ") + StripStream::codec_name(compression) + " data is broken (" + result.message + ")";
}

// Decodes single strips or tiles of page 0 through a handle of its own.
class StrileDecoder {
public:
    StrileDecoder(const std::string& path, const StoredPage& p, CheckUnit unit)
        : file_(TiffFile::open_read(path)), p_(p), unit_(unit) {
        decode_as_checked(file_, p);
        // Not zero-filled: the buffer's pages cost memory only as far as
        // the data decoded into them, which a forged size does not supply.
        if (unit.bytes > 0) buffer_ = std::make_unique_for_overwrite<unsigned char[]>(unit.bytes);
        if (!p.tiled) {
            rows_per_strip_ = std::clamp<std::uint32_t>(p.rows_per_strip, 1, p.height);
            strips_per_plane_ = (p.height + rows_per_strip_ - 1) / rows_per_strip_;
        }
    }

    void check(std::uint32_t strile) {
        file_.clear_error();
        if (unit_.bytes == 0 || (unit_.in_pieces && p_.byte_counts[strile] > kMaxCompressedInMemory)) {
            check_in_pieces(strile);
            return;
        }
        TIFF* tif = file_.get();
        const auto size = static_cast<tmsize_t>(unit_.bytes);
        bool ok = true;
        if (p_.tiled) {
            ok = TIFFReadEncodedTile(tif, strile, buffer_.get(), size) >= 0;
        } else if (!unit_.by_rows) {
            ok = TIFFReadEncodedStrip(tif, strile, buffer_.get(), size) >= 0;
        } else {
            const std::uint32_t plane = strile / strips_per_plane_;
            const std::uint32_t first = (strile % strips_per_plane_) * rows_per_strip_;
            const std::uint32_t last = std::min(p_.height, first + rows_per_strip_);
            for (std::uint32_t row = first; ok && row < last; ++row) {
                ok = TIFFReadScanline(tif, buffer_.get(), row, static_cast<std::uint16_t>(plane)) == 1;
            }
        }
        if (!ok || file_.has_error()) {
            file_.fail("cannot decode " + page0_of(file_.path()) + " (" + unit_name(p_, strile) + ")");
        }
    }

private:
    // The bytes that strip or tile `strile` decodes to.
    std::uint64_t decoded_size(std::uint32_t strile) const {
        if (p_.tiled) return TIFFTileSize64(file_.get());
        const std::uint32_t first = (strile % strips_per_plane_) * rows_per_strip_;
        return TIFFVStripSize64(file_.get(), std::min(rows_per_strip_, p_.height - first));
    }

    void check_in_pieces(std::uint32_t strile) {
        const std::uint64_t expected = decoded_size(strile);
        const std::uint64_t length = p_.byte_counts[strile];
        std::optional<std::string> wrong;
        if (p_.compression == COMPRESSION_NONE) {
            if (length < expected) {
                wrong = "it holds " + std::to_string(length) + " of the " + std::to_string(expected) + " bytes it needs";
            }
        } else {
            if (!raw_) {
                raw_.emplace(file_.path());
                out_ = std::make_unique_for_overwrite<unsigned char[]>(kReadPiece);
                stream_ = std::make_unique<StripStream>(p_.compression);
            }
            wrong = decode_check(*stream_, p_.compression, *raw_, p_.offsets[strile], length, expected, out_.get());
        }
        if (wrong) {
            throw TiffError("cannot decode " + page0_of(file_.path()) + " (" + unit_name(p_, strile) + "): " + *wrong);
        }
    }

    TiffFile file_;
    const StoredPage& p_;
    const CheckUnit unit_;
    std::unique_ptr<unsigned char[]> buffer_;
    std::uint32_t rows_per_strip_ = 0, strips_per_plane_ = 0;
    std::optional<RawFile> raw_;
    std::unique_ptr<unsigned char[]> out_;
    std::unique_ptr<StripStream> stream_;
};

}  // namespace

CheckUnit check_unit(const TiffFile& source, const StoredPage& p) {
    TIFF* tif = source.get();
    decode_as_checked(source, p);
    CheckUnit unit;
    unit.in_pieces = checkable_in_pieces(p);
    if (p.tiled) {
        unit.bytes = TIFFTileSize64(tif);
    } else if (TIFFStripSize64(tif) <= kMaxDecodeUnit) {
        unit.bytes = TIFFStripSize64(tif);
    } else {
        unit.by_rows = true;
        unit.bytes = TIFFScanlineSize64(tif);
    }
    const std::string page = page0_of(source.path());
    if (unit.bytes == 0) source.fail(page + " is laid out in blocks whose size cannot be worked out");
    if (!unit.in_pieces) check_row_fits(source, p);
    if (unit.bytes > kMaxDecodeUnit) {
        if (unit.in_pieces) {
            unit.bytes = 0;
            unit.by_rows = false;
        } else if (unit.bytes > kLargestHeldUnit) {
            throw TiffError(page + " is laid out in " + (p.tiled ? "tiles" : "rows") + " of " +
                            std::to_string(unit.bytes) + " bytes, too large to decode within memory");
        }
        // Otherwise libtiff decodes each row or tile whole: the codec can
        // do no less.
    }
    // A strip of another codec larger than the memory allows is held whole
    // by libtiff, as the file's bytes back it.
    return unit;
}

PageCheck::PageCheck(const std::string& path, const StoredPage& p, CheckUnit unit)
    : path_(path), p_(p), unit_(unit), striles_(static_cast<std::uint32_t>(p.offsets.size())) {
    // Each worker holds its decode buffer and libtiff's copy of the
    // compressed strip or tile, or the pieces of a check in pieces.
    const std::uint64_t largest = *std::max_element(p.byte_counts.begin(), p.byte_counts.end());
    const std::uint64_t per_worker =
        unit.bytes + (unit.in_pieces ? std::min(largest, kMaxCompressedInMemory) + 2 * kReadPiece : largest);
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
