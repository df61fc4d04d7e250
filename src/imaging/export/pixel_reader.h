// Page 0 of a TIFF, read in bands of whole rows so that memory does not grow
// with the image: a band is a few strips, one row of tiles (or part of one,
// for a very wide page), or, for strips too large to hold, a few rows read
// one by one.
#pragma once

#include "imaging/tiff/tiff_io.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quenwick::imaging {

// A byte buffer that leaves its bytes unset when it grows, so that memory is
// taken up only where data is written: a band that a broken file cannot fill
// costs what was decoded into it, not what its header promised. Growing
// does not keep the contents.
class ByteBuffer {
public:
    void resize(std::size_t size) {
        if (size > capacity_) {
            bytes_.reset(new std::uint8_t[size]);
            capacity_ = size;
        }
        size_ = size;
    }
    std::uint8_t* data() { return bytes_.get(); }
    const std::uint8_t* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }

private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

enum class PixelModel { rgb, grey, palette, cmyk };

// The pixels as the reader gives them: samples interleaved, one or two
// bytes each in the machine's byte order, the colour channels first and any
// extra (alpha) channels after them. Samples of fewer than 8 bits come as
// one byte each: grey scaled to 0..255, palette indices as they are.
struct PageLayout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PixelModel model = PixelModel::rgb;
    int bytes_per_sample = 1;
    int colour_channels = 3;
    int extra_channels = 0;
    bool min_is_white = false;  // grey only: 0 is white
    // Palette only: red, green and blue of each index, 16 bits each.
    std::array<std::vector<std::uint16_t>, 3> colormap;

    int samples_per_pixel() const { return colour_channels + extra_channels; }
    std::size_t pixel_bytes() const { return static_cast<std::size_t>(samples_per_pixel()) * bytes_per_sample; }
    std::size_t row_bytes() const { return pixel_bytes() * width; }
};

class PageReader {
public:
    // Opens the TIFF and selects page 0. Raises TiffError for a file libtiff
    // cannot open, for a pixel layout this reader does not handle and for a
    // page whose single row would cost more memory than a band may take.
    explicit PageReader(const std::string& path);
    PageReader(const PageReader&) = delete;
    PageReader& operator=(const PageReader&) = delete;
    ~PageReader();

    const PageLayout& layout() const { return layout_; }
    // Page 0's embedded ICC profile, byte for byte; empty when there is none.
    const std::string& icc_profile() const { return icc_profile_; }

    // Bands can be read in any order, each reader on its own thread; when
    // false they must be read in order, by this reader alone.
    bool random_access() const { return mode_ != Mode::scanlines; }
    std::uint32_t band_count() const;
    std::uint32_t rows_in_band(std::uint32_t band) const;
    std::uint32_t first_row_of(std::uint32_t band) const;
    // The largest band's size in the reader's layout.
    std::size_t band_bytes() const { return layout_.row_bytes() * band_rows_; }
    // What one reader holds besides the band it delivers: the band or tile
    // as stored, and about as much again for libtiff's compressed bytes.
    std::size_t working_bytes() const;

    // Decodes one band into `out` (rows_in_band(band) * layout().row_bytes()
    // bytes). Raises TiffError when the data cannot be read or decoded.
    void read_band(std::uint32_t band, std::uint8_t* out);

private:
    enum class Mode { strips, tiles, scanlines };
    struct StoredStrip;

    // The constructor's steps, in order.
    void read_layout(const std::string& page);
    void read_colours(const std::string& page);
    void plan_bands(const std::string& page);
    void prepare_scanlines(const std::string& path, const std::string& page);
    void read_strips(std::uint32_t first_row, std::uint32_t rows, std::uint8_t* out);
    void read_tiles(std::uint32_t first_row, std::uint32_t rows, std::uint8_t* out);
    void read_scanlines(std::uint32_t first_row, std::uint32_t rows, std::uint8_t* out);
    // From the stored form (planes one after the other, each `rows` rows
    // long; samples of fewer than 8 bits packed) to the reader's layout.
    void deliver(const std::uint8_t* stored, std::uint32_t rows, std::uint8_t* out) const;
    void unpack(const std::uint8_t* packed, std::uint32_t count, std::uint8_t* out) const;
    void decode_row(int plane, std::uint32_t row, std::uint8_t* out);
    bool stored_as_delivered() const { return !separate_planes_ && stored_bits_ >= 8; }

    TiffFile file_;
    PageLayout layout_;
    std::string icc_profile_;
    Mode mode_ = Mode::strips;
    int stored_bits_ = 8;
    bool separate_planes_ = false;
    std::uint32_t rows_per_strip_ = 0;
    std::uint32_t tile_width_ = 0;
    std::uint32_t tile_height_ = 0;
    // Bands come in groups of `group_rows_` rows (a row of tiles, or the
    // band itself), each group cut into bands of at most `band_rows_` rows.
    std::uint32_t band_rows_ = 0;
    std::uint32_t group_rows_ = 0;
    std::uint32_t bands_per_group_ = 1;
    std::size_t stored_row_bytes_ = 0;  // one row of one plane (separate) or of all samples
    ByteBuffer stored_;                 // the band as stored, when that differs from the layout
    ByteBuffer tile_;
    // Row by row with separate planes: one handle per further plane, so that
    // each plane's strip is decoded once, front to back.
    std::vector<TiffFile> plane_files_;
    // Row by row with a codec whose data can be decoded in pieces (none,
    // LZW, PackBits, Deflate): the compressed bytes are read in pieces and
    // decoded here, one stream per plane, instead of by libtiff, which would
    // hold the whole strip's compressed bytes.
    std::vector<std::unique_ptr<StoredStrip>> stored_strips_;
    std::uint16_t compression_ = 1;
    bool horizontal_predictor_ = false;
    std::uint32_t next_scanline_ = 0;
};

}  // namespace quenwick::imaging
