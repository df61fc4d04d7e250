// The JPEG that the user keeps once the TIFF is deleted: page 0 of the saved
// TIFF, in sRGB when so configured, with the TIFF's metadata copied in by
// ExifTool. The profile written with the pixels is the only one the JPEG
// may carry, so the copy leaves out the TIFF's ICC profile. A failed copy
// leaves the finished JPEG in place.
#include "imaging/export/jpeg_export.h"

#include "core/log.h"
#include "core/settings.h"
#include "imaging/exiftool/exiftool.h"
#include "imaging/export/jpeg_pipeline.h"

namespace quenwick::imaging {

void converti_tiff_jpeg(const std::string& file_tiff, const std::string& file_jpeg,
                        const std::string& exiftool, const std::string& run_key) {
    const core::Settings& settings = core::settings();
    core::log_info("JPEG conversion (quality=%s, sRGB=%s): %s", settings.JPEG_QUALITY,
                   settings.CONVERT_TO_SRGB, file_jpeg);
    write_jpeg_from_tiff(file_tiff, file_jpeg, settings.JPEG_QUALITY, settings.CONVERT_TO_SRGB, run_key);
    // A killed earlier export of this photo may have left ExifTool's
    // temporary file beside the JPEG, which would make this copy fail.
    remove_stale_exiftool_temp(file_jpeg);
    run_exiftool({exiftool, "-overwrite_original", "-tagsFromFile", path_argument(file_tiff),
                  "--icc_profile:all", path_argument(file_jpeg)});
}

}  // namespace quenwick::imaging
