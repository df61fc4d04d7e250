// Reads page 0 of a TIFF band by band through libtiff, into the interleaved
// layout of PageLayout. It must never hold more than one band of the image:
// a band is sized from the strip or tile layout, not from the image, so a
// TIFF whose size fields promise far more than its data fails on the first
// band it cannot decode instead of allocating what its header claims.
#include "imaging/pixel_reader.h"

#include "imaging/page_format.h"

#include <algorithm>
#include <cstring>

#include <tiffio.h>

namespace quenwick::imaging {

namespace {

// Strips are grouped into bands of about this many bytes as stored.
constexpr std::uint64_t kBandTarget = 1u << 20;
// A strip larger than this is read row by row instead of whole.
constexpr std::uint64_t kLargestStrip = 16u << 20;
// Tiles are decoded whole, one row of tiles at a time; beyond these sizes a
// TIFF is refused rather than read with unbounded memory.
constexpr std::uint64_t kLargestTile = 64u << 20;
constexpr std::uint64_t kLargestTileRow = 256u << 20;

std::uint64_t packed_bytes(std::uint64_t samples, int bits) { return (samples * bits + 7) / 8; }

}  // namespace

PageReader::PageReader(const std::string& path) : file_(TiffFile::open_read(path)) {
    TIFF* tif = file_.get();
    const std::string page = page0_of(path);

    const PageFormat format = read_page_format(file_);
    const std::uint32_t width = format.width, height = format.height;
    const std::uint16_t spp = format.samples, bits = format.bits, photometric = format.photometric;
    const std::uint16_t planar = format.planar, sample_format = format.sample_format, compression = format.compression;
    if (sample_format != SAMPLEFORMAT_UINT && sample_format != SAMPLEFORMAT_VOID) {
        throw TiffError(page + " has samples that are not unsigned integers (sample format " +
                        std::to_string(sample_format) + ")");
    }

    layout_.width = width;
    layout_.height = height;
    switch (photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
        layout_.model = PixelModel::grey;
        layout_.colour_channels = 1;
        layout_.min_is_white = photometric == PHOTOMETRIC_MINISWHITE;
        break;
    case PHOTOMETRIC_RGB:
        layout_.model = PixelModel::rgb;
        layout_.colour_channels = 3;
        break;
    case PHOTOMETRIC_PALETTE:
        layout_.model = PixelModel::palette;
        layout_.colour_channels = 1;
        break;
    case PHOTOMETRIC_SEPARATED: {
        std::uint16_t inkset = INKSET_CMYK;
        TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkset);
        if (inkset != INKSET_CMYK) throw TiffError(page + " has inks other than CMYK");
        layout_.model = PixelModel::cmyk;
        layout_.colour_channels = 4;
        break;
    }
    case PHOTOMETRIC_YCBCR:
        // libtiff's JPEG codec converts YCbCr to RGB itself (upsampling the
        // chroma); other YCbCr data would need its own reconstruction.
        if (compression != COMPRESSION_JPEG) {
            throw TiffError(page + " holds YCbCr pixels without JPEG compression, which are not supported");
        }
        if (!TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB)) {
            file_.fail(page + ": cannot decode its JPEG data as RGB");
        }
        layout_.model = PixelModel::rgb;
        layout_.colour_channels = 3;
        break;
    default:
        throw TiffError(page + " has photometric interpretation " + std::to_string(photometric) +
                        ", which is not supported");
    }
    if (spp < layout_.colour_channels) {
        throw TiffError(page + " has " + std::to_string(spp) + " samples per pixel, too few for its colours");
    }
    layout_.extra_channels = spp - layout_.colour_channels;

    const bool sub_byte = bits == 1 || bits == 2 || bits == 4;
    const bool indexed_or_grey = layout_.model == PixelModel::grey || layout_.model == PixelModel::palette;
    if (!(bits == 8 || bits == 16 || (sub_byte && spp == 1 && indexed_or_grey))) {
        throw TiffError(page + " has " + std::to_string(bits) + "-bit samples, which are not supported");
    }
    stored_bits_ = bits;
    layout_.bytes_per_sample = bits == 16 ? 2 : 1;
    separate_planes_ = planar == PLANARCONFIG_SEPARATE && spp > 1;

    if (layout_.model == PixelModel::palette) {
        std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
        if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue)) throw TiffError(page + " has no colour map");
        const std::size_t entries = std::size_t{1} << bits;
        layout_.colormap = {std::vector<std::uint16_t>(red, red + entries),
                            std::vector<std::uint16_t>(green, green + entries),
                            std::vector<std::uint16_t>(blue, blue + entries)};
        // Some writers store 8-bit colour maps; libtiff's own tools read a
        // map without any value above 255 that way.
        const bool eight_bit_map = std::all_of(layout_.colormap.begin(), layout_.colormap.end(), [](const auto& c) {
            return std::all_of(c.begin(), c.end(), [](std::uint16_t v) { return v < 256; });
        });
        if (eight_bit_map) {
            for (auto& channel : layout_.colormap) {
                for (auto& v : channel) v = static_cast<std::uint16_t>(v * 257);
            }
        }
    }

    std::uint32_t profile_size = 0;
    void* profile = nullptr;
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &profile_size, &profile) && profile && profile_size > 0) {
        icc_profile_.assign(static_cast<const char*>(profile), profile_size);
    }

    stored_row_bytes_ = packed_bytes(static_cast<std::uint64_t>(width) * (separate_planes_ ? 1 : spp), bits);
    const std::uint64_t planes = separate_planes_ ? spp : 1;
    const std::uint64_t stored_row_all_planes = stored_row_bytes_ * planes;

    if (TIFFIsTiled(tif)) {
        mode_ = Mode::tiles;
        if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_width_) || !TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_height_) ||
            tile_width_ == 0 || tile_height_ == 0) {
            throw TiffError(page + " is tiled but has no tile size");
        }
        const std::uint64_t tile_bytes = TIFFTileSize64(tif);
        const std::uint64_t across = (width + std::uint64_t{tile_width_} - 1) / tile_width_;
        if (tile_bytes == 0 || tile_bytes > kLargestTile || tile_bytes * across * planes > kLargestTileRow) {
            throw TiffError(page + " has tiles of " + std::to_string(tile_width_) + " x " +
                            std::to_string(tile_height_) + " pixels, too large to read");
        }
        band_rows_ = std::min(tile_height_, height);
    } else {
        std::uint32_t rows_per_strip = height;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
        rows_per_strip_ = std::clamp<std::uint32_t>(rows_per_strip, 1, height);
        const std::uint64_t strip_bytes = stored_row_all_planes * rows_per_strip_;
        if (strip_bytes <= kLargestStrip) {
            mode_ = Mode::strips;
            const std::uint64_t strips = std::max<std::uint64_t>(1, kBandTarget / strip_bytes);
            band_rows_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(strips * rows_per_strip_, height));
        } else {
            // Reading one plane row by row and then the next would restart
            // the compressed strips of every plane for every row.
            if (separate_planes_) {
                throw TiffError(page + " stores its channels in separate strips too large to read");
            }
            mode_ = Mode::scanlines;
            band_rows_ = static_cast<std::uint32_t>(
                std::clamp<std::uint64_t>(kBandTarget / stored_row_all_planes, 1, height));
        }
    }
}

std::uint32_t PageReader::band_count() const { return (layout_.height + band_rows_ - 1) / band_rows_; }

std::uint32_t PageReader::rows_in_band(std::uint32_t band) const {
    const std::uint32_t first = band * band_rows_;
    return std::min(band_rows_, layout_.height - first);
}

void PageReader::read_band(std::uint32_t band, std::uint8_t* out) {
    const std::uint32_t first_row = band * band_rows_;
    const std::uint32_t rows = rows_in_band(band);
    const bool stored_as_delivered = !separate_planes_ && stored_bits_ >= 8;
    if (stored_as_delivered) {
        read_stored(first_row, rows, out);
        return;
    }
    const std::size_t planes = separate_planes_ ? layout_.samples_per_pixel() : 1;
    stored_.resize(stored_row_bytes_ * planes * band_rows_);
    read_stored(first_row, rows, stored_.data());
    deliver(stored_.data(), rows, out);
}

void PageReader::read_stored(std::uint32_t first_row, std::uint32_t rows, std::uint8_t* stored) {
    switch (mode_) {
    case Mode::strips: read_strips(first_row, rows, stored); break;
    case Mode::tiles: read_tiles(first_row, rows, stored); break;
    case Mode::scanlines: read_scanlines(first_row, rows, stored); break;
    }
}

// Planes of a separate layout lie one after the other in `stored`, each
// `rows` rows long.
void PageReader::read_strips(std::uint32_t first_row, std::uint32_t rows, std::uint8_t* stored) {
    TIFF* tif = file_.get();
    const int planes = separate_planes_ ? layout_.samples_per_pixel() : 1;
    for (std::uint32_t row = first_row; row < first_row + rows; row += rows_per_strip_) {
        const std::uint32_t strip_rows = std::min(rows_per_strip_, layout_.height - row);
        const tmsize_t expected = static_cast<tmsize_t>(strip_rows * stored_row_bytes_);
        for (int plane = 0; plane < planes; ++plane) {
            const std::uint32_t strip = TIFFComputeStrip(tif, row, static_cast<std::uint16_t>(plane));
            std::uint8_t* target = stored + (plane * std::size_t{rows} + (row - first_row)) * stored_row_bytes_;
            const tmsize_t got = TIFFReadEncodedStrip(tif, strip, target, expected);
            if (got != expected) {
                file_.fail("cannot decode strip " + std::to_string(strip) + " of page 0 of '" + file_.path() + "'");
            }
        }
    }
}

void PageReader::read_tiles(std::uint32_t first_row, std::uint32_t rows, std::uint8_t* stored) {
    TIFF* tif = file_.get();
    const int planes = separate_planes_ ? layout_.samples_per_pixel() : 1;
    const int samples = separate_planes_ ? 1 : layout_.samples_per_pixel();
    const std::size_t tile_row_bytes = packed_bytes(std::uint64_t{tile_width_} * samples, stored_bits_);
    tile_.resize(TIFFTileSize64(tif));
    for (std::uint32_t x = 0; x < layout_.width; x += tile_width_) {
        const std::uint32_t valid = std::min(tile_width_, layout_.width - x);
        // Tile widths are multiples of 16, so every tile starts on a byte.
        const std::size_t offset = packed_bytes(std::uint64_t{x} * samples, stored_bits_);
        const std::size_t bytes = packed_bytes(std::uint64_t{valid} * samples, stored_bits_);
        for (int plane = 0; plane < planes; ++plane) {
            const std::uint32_t tile = TIFFComputeTile(tif, x, first_row, 0, static_cast<std::uint16_t>(plane));
            const tmsize_t got = TIFFReadEncodedTile(tif, tile, tile_.data(), static_cast<tmsize_t>(tile_.size()));
            if (got != static_cast<tmsize_t>(tile_.size())) {
                file_.fail("cannot decode tile " + std::to_string(tile) + " of page 0 of '" + file_.path() + "'");
            }
            std::uint8_t* plane_base = stored + plane * std::size_t{rows} * stored_row_bytes_;
            for (std::uint32_t r = 0; r < rows; ++r) {
                std::memcpy(plane_base + r * stored_row_bytes_ + offset, tile_.data() + r * tile_row_bytes, bytes);
            }
        }
    }
}

void PageReader::read_scanlines(std::uint32_t first_row, std::uint32_t rows, std::uint8_t* stored) {
    if (first_row != next_scanline_) {
        throw TiffError("the rows of page 0 of '" + file_.path() + "' can only be read in order");
    }
    for (std::uint32_t r = 0; r < rows; ++r) {
        if (TIFFReadScanline(file_.get(), stored + r * stored_row_bytes_, first_row + r, 0) < 0) {
            file_.fail("cannot decode row " + std::to_string(first_row + r) + " of page 0 of '" + file_.path() + "'");
        }
    }
    next_scanline_ = first_row + rows;
}

void PageReader::deliver(const std::uint8_t* stored, std::uint32_t rows, std::uint8_t* out) const {
    const std::uint32_t width = layout_.width;
    if (separate_planes_) {
        const int samples = layout_.samples_per_pixel();
        const std::size_t sample_bytes = layout_.bytes_per_sample;
        const std::size_t plane_bytes = std::size_t{rows} * stored_row_bytes_;
        for (std::uint32_t r = 0; r < rows; ++r) {
            std::uint8_t* target = out + r * layout_.row_bytes();
            for (int s = 0; s < samples; ++s) {
                const std::uint8_t* source = stored + s * plane_bytes + r * stored_row_bytes_;
                for (std::uint32_t x = 0; x < width; ++x) {
                    std::memcpy(target + (x * samples + s) * sample_bytes, source + x * sample_bytes, sample_bytes);
                }
            }
        }
        return;
    }
    // Samples of 1, 2 or 4 bits, one per pixel, most significant bits first
    // (libtiff has already applied the fill order).
    const int bits = stored_bits_;
    const unsigned mask = (1u << bits) - 1;
    const bool scale = layout_.model == PixelModel::grey;
    for (std::uint32_t r = 0; r < rows; ++r) {
        const std::uint8_t* source = stored + r * stored_row_bytes_;
        std::uint8_t* target = out + r * layout_.row_bytes();
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::size_t bit = std::size_t{x} * bits;
            const unsigned v = (source[bit / 8] >> (8 - bits - bit % 8)) & mask;
            target[x] = static_cast<std::uint8_t>(scale ? v * 255 / mask : v);
        }
    }
}

}  // namespace quenwick::imaging
