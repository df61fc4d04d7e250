// What page 0 is made of as the file stores it, read once by the page copy
// and handed to the decode check that runs beside it, so that both work from
// the same tags and the same strip table.
#pragma once

#include "imaging/tiff/page_format.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quenwick::imaging {

// Everything of page 0 that a new file needs to hold the same pixels: its
// layout (the basic fields every reader checks, and the rest), the tags its
// codec reads and where its strips or tiles lie.
struct StoredPage : PageFormat {
    std::uint16_t fill_order = 1;
    std::optional<std::uint16_t> predictor;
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
    // Whether the compressed data can be copied as it is; otherwise each
    // strip is decoded and encoded again.
    bool raw_copy = true;
};

}  // namespace quenwick::imaging
