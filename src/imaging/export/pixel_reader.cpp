// Reads page 0 of a TIFF band by band through libtiff, into the interleaved
// layout of PageLayout. It must never hold more than one band of the image:
// a band is sized from what its rows cost in memory, a few megabytes at
// most, never from the image, so a TIFF whose size fields promise far more
// than its data fails on the first band it cannot decode instead of
// allocating what its header claims.
#include "imaging/export/pixel_reader.h"

#include "imaging/tiff/memory_budget.h"
#include "imaging/tiff/page_format.h"
#include "imaging/tiff/strip_stream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include <tiffio.h>

namespace quenwick::imaging {

namespace {

std::uint64_t packed_bytes(std::uint64_t samples, int bits) { return (samples * bits + 7) / 8; }

// Undoes the horizontal predictor on one row: each sample was stored as its
// difference from the one `stride` samples before it.
template <class Sample>
void accumulate(std::uint8_t* row, std::size_t samples, std::size_t stride) {
    for (std::size_t i = stride; i < samples; ++i) {
        Sample previous, current;
        std::memcpy(&previous, row + (i - stride) * sizeof(Sample), sizeof(Sample));
        std::memcpy(&current, row + i * sizeof(Sample), sizeof(Sample));
        current = static_cast<Sample>(current + previous);
        std::memcpy(row + i * sizeof(Sample), &current, sizeof(Sample));
    }
}

}  // namespace

struct PageReader::StoredStrip {
    explicit StoredStrip(std::uint16_t compression) : stream(compression) {}
    StripStream stream;
    std::optional<std::uint32_t> strip;  // the strip the stream is in
};

PageReader::~PageReader() = default;

PageReader::PageReader(const std::string& path) : file_(TiffFile::open_read(path)) {
    const std::string page = page0_of(path);
    read_layout(page);
    read_colours(page);
    plan_bands(page);
    if (mode_ == Mode::scanlines) prepare_scanlines(path, page);
}

// The page's pixels as this reader delivers them; refuses what it cannot.
void PageReader::read_layout(const std::string& page) {
    TIFF* tif = file_.get();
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
    compression_ = compression;
    layout_.bytes_per_sample = bits == 16 ? 2 : 1;
    separate_planes_ = planar == PLANARCONFIG_SEPARATE && spp > 1;

    stored_row_bytes_ = packed_bytes(static_cast<std::uint64_t>(width) * (separate_planes_ ? 1 : spp), bits);
}

// The colour map of a palette page and the page's ICC profile.
void PageReader::read_colours(const std::string& page) {
    TIFF* tif = file_.get();
    if (layout_.model == PixelModel::palette) {
        std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
        if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue)) throw TiffError(page + " has no colour map");
        const std::size_t entries = std::size_t{1} << stored_bits_;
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
}

// How rows of a strip too large for a band are read: by this reader's own
// stream, for the codecs whose data it can follow, or through libtiff, with
// a handle for each plane stored apart.
void PageReader::prepare_scanlines(const std::string& path, const std::string& page) {
    TIFF* tif = file_.get();
    const std::uint16_t compression = compression_;
    const int bits = stored_bits_;
    // What libtiff's codec would do, done here for the codecs whose
    // data can be decoded in pieces: the data, the samples into the
    // machine's byte order, then the predictor (which libtiff applies to
    // LZW and Deflate only). Other fill orders and predictors are left
    // to libtiff.
    std::uint16_t fill_order = FILLORDER_MSB2LSB, predictor = PREDICTOR_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fill_order);
    const bool predicted = compression == COMPRESSION_LZW || compression == COMPRESSION_ADOBE_DEFLATE ||
                           compression == COMPRESSION_DEFLATE;
    if (predicted) TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &predictor);
    // Planes stored apart are read side by side, each keeping its own
    // reading state from row to row.
    const auto refuse_planes = [&](const std::string& held) {
        throw TiffError(page + " has " + std::to_string(layout_.samples_per_pixel()) +
                        " planes stored apart, too many to read row by row: " + held);
    };
    if (StripStream::decodes(compression) && fill_order == FILLORDER_MSB2LSB &&
        (predictor == PREDICTOR_NONE || (predictor == PREDICTOR_HORIZONTAL && bits >= 8))) {
        horizontal_predictor_ = predictor == PREDICTOR_HORIZONTAL;
        // Each plane keeps its stream from row to row: a file of a few
        // hundred kilobytes that claims tens of thousands of planes
        // would hold gigabytes of them.
        std::uint64_t largest_strip = 0;
        for (std::uint32_t strip = 0; strip < TIFFNumberOfStrips(tif); ++strip)
            largest_strip = std::max(largest_strip, TIFFGetStrileByteCount(tif, strip));
        const int planes = separate_planes_ ? layout_.samples_per_pixel() : 1;
        const std::uint64_t streams =
            static_cast<std::uint64_t>(planes) * StripStream::memory_for(compression, largest_strip);
        if (streams > kLargestPlaneStreams) {
            refuse_planes("their " + std::string(StripStream::codec_name(compression)) + " streams would hold " +
                          std::to_string(streams) + " bytes, more than the " +
                          std::to_string(kLargestPlaneStreams) + " they may hold");
        }
        for (int plane = 0; plane < planes; ++plane) {
            stored_strips_.push_back(std::make_unique<StoredStrip>(compression));
        }
    } else if (separate_planes_) {
        // Each further handle reads the directory again, with the strip
        // table of every plane: the tables grow with the square of the
        // planes, and a file of a few hundred bytes that claims thousands
        // of them once took gigabytes here. They are held besides the
        // band, so they may take no more than a band.
        const std::uint64_t handles = layout_.samples_per_pixel() - 1;
        const std::uint64_t tables = handles * TIFFNumberOfStrips(tif) * 2 * sizeof(std::uint64_t);
        if (tables > kLargestBand) {
            refuse_planes("their handles would hold " + std::to_string(tables) +
                          " bytes of strip tables, more than the " + std::to_string(kLargestBand) +
                          " a band may hold");
        }
        for (int plane = 1; plane < layout_.samples_per_pixel(); ++plane) {
            plane_files_.push_back(TiffFile::open_read(path));
        }
    }
}

void PageReader::plan_bands(const std::string& page) {
    TIFF* tif = file_.get();
    const std::uint32_t height = layout_.height;
    const std::uint64_t planes = separate_planes_ ? layout_.samples_per_pixel() : 1;
    const std::uint64_t row_cost = (stored_as_delivered() ? 0 : stored_row_bytes_ * planes) + layout_.row_bytes() +
                                   std::uint64_t{layout_.width} * 3;
    // A band holds whole rows, so no band is smaller than one row: a row
    // that alone costs more than a band may (thousands of samples a pixel,
    // say, which only a forged header claims) is refused rather than held.
    if (row_cost > kLargestBand) {
        throw TiffError(page + " has rows too large to read: one row of " + std::to_string(layout_.width) +
                        " pixels of " + std::to_string(layout_.samples_per_pixel()) + " samples takes " +
                        std::to_string(row_cost) + " bytes, more than the " + std::to_string(kLargestBand) +
                        " a band may hold");
    }
    const auto rows_for = [&](std::uint64_t bytes) {
        return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(bytes / row_cost, 1, height));
    };

    if (TIFFIsTiled(tif)) {
        mode_ = Mode::tiles;
        if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_width_) ||
            !TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_height_) || tile_width_ == 0 || tile_height_ == 0) {
            throw TiffError(page + " is tiled but has no tile size");
        }
        const std::uint64_t tile_bytes = TIFFTileSize64(tif);
        if (tile_bytes == 0 || tile_bytes > kLargestHeldUnit) {
            throw TiffError(page + " has tiles of " + std::to_string(tile_width_) + " x " +
                            std::to_string(tile_height_) + " pixels, too large to read");
        }
        group_rows_ = std::min(tile_height_, height);
        band_rows_ = std::min(group_rows_, rows_for(kLargestBand));
        bands_per_group_ = (group_rows_ + band_rows_ - 1) / band_rows_;
        return;
    }
    std::uint32_t rows_per_strip = height;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    rows_per_strip_ = std::clamp<std::uint32_t>(rows_per_strip, 1, height);
    if (std::uint64_t{rows_per_strip_} * row_cost <= kLargestBand) {
        mode_ = Mode::strips;
        const std::uint32_t strips = std::max<std::uint32_t>(1, rows_for(kBandTarget) / rows_per_strip_);
        band_rows_ =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{strips} * rows_per_strip_, height));
    } else {
        // libtiff decodes a strip front to back while its rows are read in
        // order, holding the strip's compressed bytes but never its pixels.
        mode_ = Mode::scanlines;
        band_rows_ = rows_for(kBandTarget);
    }
    group_rows_ = band_rows_;
}

std::uint32_t PageReader::band_count() const {
    const std::uint32_t groups = layout_.height / group_rows_;
    const std::uint32_t rest = layout_.height % group_rows_;
    return groups * bands_per_group_ + (rest + band_rows_ - 1) / band_rows_;
}

std::uint32_t PageReader::first_row_of(std::uint32_t band) const {
    return band / bands_per_group_ * group_rows_ + band % bands_per_group_ * band_rows_;
}

std::uint32_t PageReader::rows_in_band(std::uint32_t band) const {
    const std::uint32_t first = first_row_of(band);
    const std::uint32_t group_end = std::min(layout_.height, (first / group_rows_ + 1) * group_rows_);
    return std::min(band_rows_, group_end - first);
}

std::size_t PageReader::working_bytes() const {
    const std::size_t planes = separate_planes_ ? layout_.samples_per_pixel() : 1;
    const std::size_t stored_band = stored_row_bytes_ * planes * band_rows_;
    switch (mode_) {
    case Mode::tiles:
        return 2 * static_cast<std::size_t>(TIFFTileSize64(file_.get())) + (separate_planes_ ? stored_band : 0);
    case Mode::strips: return (stored_as_delivered() ? 1 : 2) * stored_band;
    case Mode::scanlines: break;  // one worker, and a row at a time
    }
    return stored_row_bytes_ * planes;
}

void PageReader::read_band(std::uint32_t band, std::uint8_t* out) {
    const std::uint32_t first_row = first_row_of(band);
    const std::uint32_t rows = rows_in_band(band);
    switch (mode_) {
    case Mode::strips: read_strips(first_row, rows, out); break;
    case Mode::tiles: read_tiles(first_row, rows, out); break;
    case Mode::scanlines: read_scanlines(first_row, rows, out); break;
    }
}

void PageReader::read_strips(std::uint32_t first_row, std::uint32_t rows, std::uint8_t* out) {
    TIFF* tif = file_.get();
    const int planes = separate_planes_ ? layout_.samples_per_pixel() : 1;
    std::uint8_t* stored = out;
    if (!stored_as_delivered()) {
        stored_.resize(stored_row_bytes_ * planes * rows);
        stored = stored_.data();
    }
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
    if (stored != out) deliver(stored, rows, out);
}

void PageReader::read_tiles(std::uint32_t first_row, std::uint32_t rows, std::uint8_t* out) {
    TIFF* tif = file_.get();
    const int planes = separate_planes_ ? layout_.samples_per_pixel() : 1;
    const int samples = separate_planes_ ? 1 : layout_.samples_per_pixel();
    const std::size_t tile_row_bytes = packed_bytes(std::uint64_t{tile_width_} * samples, stored_bits_);
    const std::uint32_t in_tile = first_row % tile_height_;
    const bool sub_byte = stored_bits_ < 8;
    // Sub-byte samples go straight into the layout, one pixel at a time: a
    // tile need not start on a byte of the stored row (tile widths that are
    // not multiples of 8 exist, though the format asks for 16). Separate
    // planes are gathered first and interleaved after.
    std::uint8_t* stored = out;
    std::size_t stored_row = layout_.row_bytes();
    if (separate_planes_) {
        stored_.resize(stored_row_bytes_ * planes * rows);
        stored = stored_.data();
        stored_row = stored_row_bytes_;
    }
    // A tile larger than a band is decoded only as far as the band needs:
    // libtiff's codecs decode a tile front to back, so the band's rows come
    // at no more cost than the rows before them.
    const std::uint64_t whole_tile = TIFFTileSize64(tif);
    const std::uint64_t needed = std::uint64_t{in_tile + rows} * tile_row_bytes;
    tile_.resize(static_cast<std::size_t>(whole_tile > kLargestBand ? std::min(whole_tile, needed) : whole_tile));
    for (std::uint32_t x = 0; x < layout_.width; x += tile_width_) {
        const std::uint32_t valid = std::min(tile_width_, layout_.width - x);
        for (int plane = 0; plane < planes; ++plane) {
            const std::uint32_t tile = TIFFComputeTile(tif, x, first_row, 0, static_cast<std::uint16_t>(plane));
            const tmsize_t got = TIFFReadEncodedTile(tif, tile, tile_.data(), static_cast<tmsize_t>(tile_.size()));
            if (got != static_cast<tmsize_t>(tile_.size())) {
                file_.fail("cannot decode tile " + std::to_string(tile) + " of page 0 of '" + file_.path() + "'");
            }
            std::uint8_t* plane_base = stored + plane * std::size_t{rows} * stored_row;
            for (std::uint32_t r = 0; r < rows; ++r) {
                const std::uint8_t* source = tile_.data() + (in_tile + r) * tile_row_bytes;
                std::uint8_t* target = plane_base + r * stored_row;
                if (sub_byte) {
                    unpack(source, valid, target + x);
                } else {
                    const std::size_t sample_bytes = stored_bits_ / 8;
                    std::memcpy(target + std::size_t{x} * samples * sample_bytes, source,
                                std::size_t{valid} * samples * sample_bytes);
                }
            }
        }
    }
    if (separate_planes_) deliver(stored, rows, out);
}

void PageReader::read_scanlines(std::uint32_t first_row, std::uint32_t rows, std::uint8_t* out) {
    if (first_row != next_scanline_) {
        throw TiffError("the rows of page 0 of '" + file_.path() + "' can only be read in order");
    }
    const int planes = separate_planes_ ? layout_.samples_per_pixel() : 1;
    if (!stored_as_delivered()) stored_.resize(stored_row_bytes_ * planes);
    for (std::uint32_t r = 0; r < rows; ++r) {
        std::uint8_t* target = out + r * layout_.row_bytes();
        std::uint8_t* stored = stored_as_delivered() ? target : stored_.data();
        for (int plane = 0; plane < planes; ++plane) {
            if (!stored_strips_.empty()) {
                decode_row(plane, first_row + r, stored + plane * stored_row_bytes_);
                continue;
            }
            const TiffFile& file = plane == 0 ? file_ : plane_files_[plane - 1];
            if (TIFFReadScanline(file.get(), stored + plane * stored_row_bytes_, first_row + r,
                                 static_cast<std::uint16_t>(plane)) < 0) {
                file.fail("cannot decode row " + std::to_string(first_row + r) + " of page 0 of '" + file_.path() +
                          "'");
            }
        }
        if (stored != target) deliver(stored, 1, target);
    }
    next_scanline_ = first_row + rows;
}

void PageReader::decode_row(int plane, std::uint32_t row, std::uint8_t* out) {
    TIFF* tif = file_.get();
    StoredStrip& d = *stored_strips_[plane];
    const std::uint32_t strip = TIFFComputeStrip(tif, row, static_cast<std::uint16_t>(plane));
    const auto fail = [&](const std::string& why) {
        throw TiffError("cannot decode row " + std::to_string(row) + " of page 0 of '" + file_.path() + "': " + why);
    };
    if (d.strip != strip) {
        d.strip.reset();
        const auto read = [tif](std::uint64_t at, unsigned char* into, std::size_t size) {
            thandle_t handle = TIFFClientdata(tif);
            return TIFFGetSeekProc(tif)(handle, at, SEEK_SET) == at &&
                   TIFFGetReadProc(tif)(handle, into, static_cast<tmsize_t>(size)) == static_cast<tmsize_t>(size);
        };
        if (!d.stream.start(TIFFGetStrileOffset(tif, strip), TIFFGetStrileByteCount(tif, strip), read)) {
            fail("its decoder cannot start");
        }
        d.strip = strip;
    }
    const StripStream::Result decoded = d.stream.decode(out, stored_row_bytes_);
    switch (decoded.end) {
    case StripStream::End::filled: break;
    case StripStream::End::stream_ended:
    case StripStream::End::cut_off: fail("the strip's data ends early"); break;
    case StripStream::End::unreadable: fail("the file ends inside the strip"); break;
    case StripStream::End::broken:
        fail(decoded.message.empty() ? std::string("corrupt ") + StripStream::codec_name(compression_) + " data"
                                     : decoded.message);
        break;
    }
    if (stored_bits_ == 16 && TIFFIsByteSwapped(tif)) {
        for (std::size_t i = 0; i + 1 < stored_row_bytes_; i += 2) std::swap(out[i], out[i + 1]);
    }
    if (horizontal_predictor_) {
        const std::size_t stride = separate_planes_ ? 1 : layout_.samples_per_pixel();
        const std::size_t samples = std::size_t{layout_.width} * stride;
        if (stored_bits_ == 16) {
            accumulate<std::uint16_t>(out, samples, stride);
        } else {
            accumulate<std::uint8_t>(out, samples, stride);
        }
    }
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
    for (std::uint32_t r = 0; r < rows; ++r) {
        unpack(stored + r * stored_row_bytes_, width, out + r * layout_.row_bytes());
    }
}

// Samples of 1, 2 or 4 bits, one per pixel, most significant bits first
// (libtiff has already applied the fill order).
void PageReader::unpack(const std::uint8_t* packed, std::uint32_t count, std::uint8_t* out) const {
    const int bits = stored_bits_;
    const unsigned mask = (1u << bits) - 1;
    const bool scale = layout_.model == PixelModel::grey;
    for (std::uint32_t x = 0; x < count; ++x) {
        const std::size_t bit = std::size_t{x} * bits;
        const unsigned v = (packed[bit / 8] >> (8 - bits - bit % 8)) & mask;
        out[x] = static_cast<std::uint8_t>(scale ? v * 255 / mask : v);
    }
}

}  // namespace quenwick::imaging
