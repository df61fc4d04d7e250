// Page 0 of a saved TIFF as a JPEG beside it: colour-managed to sRGB when so
// configured and the page carries a profile, the TIFF's metadata copied.
#pragma once

#include "core/settings.h"

#include <string>

namespace quenwick::imaging {

// Converts the TIFF to a JPEG.
// With the JPEG_QUALITY and CONVERT_TO_SRGB of `settings`. Raises on failure.
// `run_key`: the key of the run's lock, which names the JPEG's temporary
// file (see write_jpeg_from_tiff).
void converti_tiff_jpeg(const std::string& file_tiff, const std::string& file_jpeg, const std::string& exiftool,
                        const core::Settings& settings, const std::string& run_key = "");

}  // namespace quenwick::imaging
