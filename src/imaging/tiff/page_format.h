// The one check of page 0 that every reader of its pixels makes first: an
// image size, a photometric interpretation and a compression scheme that
// this libtiff can decode. The preparation and the JPEG export share it, so
// that a file is refused with the same words wherever it is read.
#pragma once

#include "imaging/tiff/tiff_io.h"

#include <cstdint>
#include <string>

namespace quenwick::imaging {

// Page 0's basic fields, the defaults of the TIFF format filled in.
struct PageFormat {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t bits = 1;
    std::uint16_t samples = 1;
    std::uint16_t sample_format = 1;  // unsigned integers
    std::uint16_t photometric = 0;
    std::uint16_t planar = 1;         // samples interleaved
    std::uint16_t compression = 1;    // none
    bool tiled = false;
};

// How errors name page 0 of the file: "page 0 of '<path>'".
std::string page0_of(const std::string& path);

// Reads the fields of the current page (page 0 after opening). Raises
// TiffError for a page without an image size or photometric interpretation,
// for old-style JPEG and for a compression scheme that cannot be decoded
// here.
PageFormat read_page_format(const TiffFile& file);

}  // namespace quenwick::imaging
