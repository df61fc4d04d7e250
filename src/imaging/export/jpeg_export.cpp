// The JPEG that the user keeps once the TIFF is deleted: page 0 of the saved
// TIFF, in sRGB when so configured, with the TIFF's metadata copied in by
// ExifTool. The profile written with the pixels is the only one the JPEG
// may carry, so the copy leaves out the TIFF's ICC profile. The metadata
// goes into the JPEG's temporary file (ExifTool knows a JPEG by its
// content, whatever its name), which takes the JPEG's name only once it is
// whole and on the disk: a failed copy leaves no JPEG without its metadata
// under that name, and an older JPEG there as it was.
#include "imaging/export/jpeg_export.h"

#include "core/log.h"
#include "core/photo_files.h"
#include "core/retry.h"
#include "imaging/exiftool/exiftool.h"
#include "imaging/export/jpeg_pipeline.h"
#include "platform/platform.h"

namespace quenwick::imaging {

void converti_tiff_jpeg(const std::string& file_tiff, const std::string& file_jpeg,
                        const std::string& exiftool, const core::Settings& settings, const std::string& run_key) {
    core::log_info("JPEG conversion (quality=%s, sRGB=%s): %s", settings.JPEG_QUALITY,
                   settings.CONVERT_TO_SRGB, file_jpeg);
    // An earlier program version put the metadata into the JPEG under its
    // own name; a kill then left ExifTool's working file beside it.
    remove_stale_exiftool_temp(file_jpeg);
    write_jpeg_from_tiff(file_tiff, file_jpeg, settings.JPEG_QUALITY, settings.CONVERT_TO_SRGB, run_key,
                         [&](const std::string& temporary) {
                             try {
                                 run_exiftool({exiftool, "-overwrite_original", "-tagsFromFile",
                                               path_argument(file_tiff), "--icc_profile:all",
                                               path_argument(temporary)});
                                 // Forced once, after ExifTool, whose rewrite is what stays.
                                 core::retry_on_lock([&] { platform::force_file_data(temporary); },
                                                     "JPEG flush");
                             } catch (...) {
                                 core::_remove_quiet(core::exiftool_temporary_of(temporary));
                                 throw;
                             }
                         });
}

}  // namespace quenwick::imaging
