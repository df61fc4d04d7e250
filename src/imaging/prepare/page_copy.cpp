// Page 0 copied into the new two-page file. Page 0 is never held in memory
// whole: its compressed strips or tiles are copied as they are, in chunks,
// with the tags needed to decode them, while worker threads have libtiff
// decode each one to prove the page readable. Only where such a copy could
// not be decoded (a codec that keeps state in tags of its own) is the page
// decoded and encoded again, strip by strip. The copy is thus
// pixel-identical and costs little more than a file copy. The source is
// only ever read.
#include "imaging/prepare/page_copy.h"

#include "imaging/prepare/decode_check.h"
#include "imaging/prepare/stored_page.h"
#include "imaging/tiff/ifd_reader.h"
#include "imaging/tiff/memory_budget.h"
#include "imaging/tiff/page_format.h"
#include "imaging/tiff/tiff_io.h"

#include <tiffio.h>

#include <algorithm>
#include <memory>

namespace quenwick::imaging {

namespace {

constexpr std::uint64_t kClassicLimit = 0xFFFFFFFFull;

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

StoredPage read_stored_page(const TiffFile& source) {
    TIFF* tif = source.get();
    StoredPage p;
    static_cast<PageFormat&>(p) = read_page_format(source);
    TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &p.fill_order);
    std::uint16_t predictor = 0;
    if (TIFFGetField(tif, TIFFTAG_PREDICTOR, &predictor)) p.predictor = predictor;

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
    // libtiff holds, and writes, a colour map of 2^bits entries. Indices of
    // more than 16 bits are no real palette, and their map would run to
    // megabytes: refused, so that a shorter copy is never written out as
    // if it were whole.
    if (p.photometric == PHOTOMETRIC_PALETTE && p.bits > 16) {
        throw TiffError(page0_of(source.path()) + " has " + std::to_string(p.bits) +
                        "-bit palette indices, more than a colour map can serve here");
    }
    std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (p.photometric == PHOTOMETRIC_PALETTE && TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue)) {
        const std::size_t entries = std::size_t{1} << p.bits;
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
    if (striles == 0) source.fail(page0_of(source.path()) + " has no image data");
    p.offsets.resize(striles);
    p.byte_counts.resize(striles);
    for (std::uint32_t i = 0; i < striles; ++i) {
        int failed = 0;
        p.offsets[i] = TIFFGetStrileOffsetWithErr(tif, i, &failed);
        if (!failed) p.byte_counts[i] = TIFFGetStrileByteCountWithErr(tif, i, &failed);
        if (failed) source.fail("cannot read the data locations of " + page0_of(source.path()));
    }
    p.big_endian = TIFFIsBigEndian(tif) != 0;
    p.raw_copy = raw_copy_keeps_pixels(p.compression);
    return p;
}

// Classic TIFF holds 32-bit offsets: both copies of the data, their
// location tables and the few tags must fit below 4 GiB.
void check_fits_classic_tiff(const StoredPage& p, const std::string& path) {
    std::uint64_t data = 0;
    for (std::uint64_t n : p.byte_counts) data += n;
    const std::uint64_t per_page = data + p.byte_counts.size() * 8 + p.jpeg_tables.size() +
                                   p.colormap[0].size() * 6 + p.extra_samples.size() * 2 + 4096;
    if (2 * per_page > kClassicLimit) {
        throw TiffError(page0_of(path) + " is too large to be written twice into a classic TIFF (" +
                        std::to_string(2 * per_page) + " bytes, more than 4 GiB)");
    }
}

void write_layout_tags(const TiffFile& out, const StoredPage& p) {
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

void copy_raw_strile(RawFile& raw, const TiffFile& out, const StoredPage& p, std::uint32_t strile,
                     std::vector<unsigned char>& chunk, Digest* digest) {
    std::uint64_t offset = p.offsets[strile];
    std::uint64_t remaining = p.byte_counts[strile];
    do {
        const std::size_t n = static_cast<std::size_t>(std::min(remaining, kCopyChunk));
        raw.read(offset, chunk.data(), n);
        if (digest) digest->add(chunk.data(), n);
        // Written in pieces: each call appends to the same strip or tile.
        tmsize_t written = p.tiled ? TIFFWriteRawTile(out.get(), strile, chunk.data(), static_cast<tmsize_t>(n))
                                   : TIFFWriteRawStrip(out.get(), strile, chunk.data(), static_cast<tmsize_t>(n));
        if (written != static_cast<tmsize_t>(n)) out.fail("cannot write " + out.path());
        offset += n;
        remaining -= n;
    } while (remaining > 0);
}

// One decoded strip or tile, encoded again with the page's own compression.
void write_decoded_strile(TiffFile& source, const TiffFile& out, const StoredPage& p, std::uint32_t strile,
                          unsigned char* buffer, std::uint64_t buffer_size) {
    const auto size = static_cast<tmsize_t>(buffer_size);
    source.clear_error();
    tmsize_t n = p.tiled ? TIFFReadEncodedTile(source.get(), strile, buffer, size)
                         : TIFFReadEncodedStrip(source.get(), strile, buffer, size);
    if (n < 0 || source.has_error()) {
        source.fail("cannot decode " + page0_of(source.path()) + " (" + (p.tiled ? "tile " : "strip ") +
                    std::to_string(strile) + ")");
    }
    tmsize_t written = p.tiled ? TIFFWriteEncodedTile(out.get(), strile, buffer, n)
                               : TIFFWriteEncodedStrip(out.get(), strile, buffer, n);
    if (written < 0) out.fail("cannot encode page 0 again in " + out.path());
}

// libtiff reads an uncompressed strip or tile by the size of its rows, also
// past a byte count too small for them, into whatever follows in the file;
// the copy holds only the counted bytes and would show other pixels there.
void check_uncompressed_sizes(const TiffFile& source, const StoredPage& p) {
    TIFF* tif = source.get();
    const std::uint32_t rows_per_strip = std::max<std::uint32_t>(1, std::min(p.rows_per_strip, p.height));
    const std::uint32_t strips_per_plane = (p.height + rows_per_strip - 1) / rows_per_strip;
    for (std::uint32_t i = 0; i < p.byte_counts.size(); ++i) {
        std::uint64_t needed = 0;
        if (p.tiled) {
            needed = TIFFTileSize64(tif);
        } else {
            const std::uint32_t first_row = (i % strips_per_plane) * rows_per_strip;
            needed = TIFFVStripSize64(tif, std::min(rows_per_strip, p.height - first_row));
        }
        if (p.byte_counts[i] < needed) {
            throw TiffError(page0_of(source.path()) + " is truncated: " + (p.tiled ? "tile " : "strip ") +
                            std::to_string(i) + " holds " + std::to_string(p.byte_counts[i]) + " bytes of the " +
                            std::to_string(needed) + " its pixels take");
        }
    }
}

}  // namespace

void check_row_fits(const TiffFile& source, const StoredPage& p) {
    // A row is the least that such a codec decodes at once; libtiff's own
    // buffers for it grow with it. Its size is what the file claims, so it
    // is weighed before anything is decoded or allocated.
    const std::uint64_t row = p.tiled ? 0 : TIFFScanlineSize64(source.get());
    if (row > kMemoryBudget) {
        throw TiffError(page0_of(source.path()) + " has rows of " + std::to_string(row) +
                        " bytes, more than the memory that decoding it may take");
    }
}

// Page 0 of `source_path` written as pages 0 and 1 of a new classic TIFF at
// `target_path`.
PageDigests write_page0_twice(const std::string& source_path, const std::string& target_path) {
    TiffFile source = TiffFile::open_read(source_path);
    // ExifTool reads every page of the source for the metadata restore.
    check_page_chain(source_path);
    StoredPage layout = read_stored_page(source);
    RawFile raw(source_path);
    // A strip or tile without data (libtiff fills in a table that is too
    // short with zeros) would only fail once the new file is half written,
    // as if the disk were at fault: the source is named instead.
    for (std::size_t i = 0; i < layout.offsets.size(); ++i) {
        const std::string unit = (layout.tiled ? "tile " : "strip ") + std::to_string(i);
        if (layout.byte_counts[i] == 0) source.fail(page0_of(source_path) + " is damaged: " + unit + " has no data");
        if (!raw.holds(layout.offsets[i], layout.byte_counts[i])) {
            source.fail(page0_of(source_path) + " is truncated: " + unit + " lies beyond the end of the file");
        }
    }
    if (layout.compression == COMPRESSION_NONE) check_uncompressed_sizes(source, layout);
    check_fits_classic_tiff(layout, source_path);
    // A strip or tile encoded again is held decoded, and libtiff holds its
    // compressed data and its own copy to encode: as the codecs that need
    // this path decode nothing in parts, that is what the page asks.
    std::uint64_t reencode_unit = 0;
    if (!layout.raw_copy) {
        check_row_fits(source, layout);
        reencode_unit = layout.tiled ? TIFFTileSize64(source.get()) : TIFFStripSize64(source.get());
        if (reencode_unit == 0 || reencode_unit > kLargestHeldUnit) {
            source.fail(page0_of(source_path) + " uses compression scheme " + std::to_string(layout.compression) +
                        " in blocks too large to encode again within memory");
        }
    }
    std::optional<CheckUnit> unit;
    if (layout.raw_copy) unit = check_unit(source, layout);
    const ByteOrder order = layout.big_endian ? ByteOrder::big_endian : ByteOrder::little_endian;
    TiffFile out = TiffFile::create_new(target_path, order, 2 * reencode_unit);
    std::vector<unsigned char> chunk;
    std::unique_ptr<unsigned char[]> decoded;  // not zero-filled: it costs memory only as data arrives
    std::optional<PageCheck> check;
    if (layout.raw_copy) {
        chunk.resize(static_cast<std::size_t>(
            std::min(kCopyChunk, *std::max_element(layout.byte_counts.begin(), layout.byte_counts.end()) + 1)));
        check.emplace(source_path, layout, *unit);
    } else {
        decoded = std::make_unique_for_overwrite<unsigned char[]>(static_cast<std::size_t>(reencode_unit));
    }
    const auto striles = static_cast<std::uint32_t>(layout.offsets.size());
    PageDigests written;
    for (int page = 0; page < 2; ++page) {
        write_layout_tags(out, layout);
        for (std::uint32_t i = 0; i < striles; ++i) {
            if (!layout.raw_copy) {
                write_decoded_strile(source, out, layout, i, decoded.get(), reencode_unit);
            } else {
                if (check->failed()) check->finish();  // raises that strip's error
                // Both pages are the same bytes: page 0's digests serve for both.
                Digest digest;
                copy_raw_strile(raw, out, layout, i, chunk, page == 0 ? &digest : nullptr);
                if (page == 0) written[0].push_back({layout.byte_counts[i], digest.value()});
            }
        }
        if (!TIFFWriteDirectory(out.get())) out.fail("cannot write page " + std::to_string(page) + " of " + target_path);
    }
    if (check) check->finish();
    out.close();
    if (!layout.raw_copy) return read_page_digests(target_path);
    written[1] = written[0];
    return written;
}

}  // namespace quenwick::imaging
