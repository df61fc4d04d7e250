// The preparation's reading of page 0 (its layout, its strips or tiles, the
// decoding check) on arbitrary files, through the preparation itself. The
// ExifTool it is handed does not exist, so a run that gets as far as the
// metadata restore ends there. The file must then be either untouched or
// the new two-page TIFF: the preparation never leaves anything else in
// place of the user's image.
#include "fuzz_support.h"
#include "imaging/tiff_io.h"
#include "imaging/vyr_tag.h"

#include <tiffio.h>

namespace {

bool is_two_page_tiff(const std::string& path) {
    try {
        quenwick::imaging::TiffFile file = quenwick::imaging::TiffFile::open_read(path);
        return TIFFNumberOfDirectories(file.get()) == 2;
    } catch (const quenwick::platform::Error&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(quenwick::fuzz::as_text(data, size));
    const std::string path = quenwick::fuzz::input_file("prepared.tif", data, size);
    static const std::string no_exiftool = quenwick::fuzz::scratch_path("no-such-exiftool");
    try {
        quenwick::imaging::duplica_frame0_su_frame1(path, no_exiftool);
        quenwick::fuzz::broken("the preparation succeeded without ExifTool");
    } catch (const quenwick::platform::Error&) {
    }
    if (quenwick::platform::read_file(path) != input && !is_two_page_tiff(path)) {
        quenwick::fuzz::broken("the TIFF was replaced by something that is not a two-page TIFF");
    }
    for (const char* leftover : {".OrvRun.bak", ".OrvRun.tmp"}) {
        if (quenwick::platform::exists(path + leftover)) quenwick::fuzz::broken("a working file was left beside the TIFF");
    }
    return 0;
}
