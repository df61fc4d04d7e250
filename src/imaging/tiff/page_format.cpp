// The fields of page 0 that every reader of its pixels checks first; a page
// that lacks one, or whose codec this libtiff lacks, is refused here with
// the words that every reader then shares.
#include "imaging/tiff/page_format.h"

#include <tiffio.h>

namespace quenwick::imaging {

std::string page0_of(const std::string& path) { return "page 0 of '" + path + "'"; }

PageFormat read_page_format(const TiffFile& file) {
    TIFF* tif = file.get();
    PageFormat f;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &f.width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &f.height) ||
        f.width == 0 || f.height == 0) {
        file.fail(page0_of(file.path()) + " has no image size");
    }
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &f.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &f.samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &f.sample_format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &f.planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &f.compression);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &f.photometric)) {
        file.fail(page0_of(file.path()) + " has no photometric interpretation");
    }
    // Old-style JPEG keeps its colours in a form that only libtiff's RGBA
    // interface reconstructs, and libtiff cannot write it: it is named
    // rather than blamed on its photometric or left to a failing copy.
    if (f.compression == COMPRESSION_OJPEG) {
        throw TiffError(page0_of(file.path()) + " uses old-style JPEG compression, which this program cannot read");
    }
    if (!TIFFIsCODECConfigured(f.compression)) {
        throw TiffError(page0_of(file.path()) + " uses compression scheme " + std::to_string(f.compression) +
                        ", which this program cannot decode");
    }
    f.tiled = TIFFIsTiled(tif) != 0;
    return f;
}

}  // namespace quenwick::imaging
