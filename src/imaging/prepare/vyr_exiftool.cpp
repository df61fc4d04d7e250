// The two ExifTool runs of the preparation, with the arguments that keep
// each to its job: the metadata copied back must never carry image data,
// and the recipe is handed over in a file, never on the command line.
#include "imaging/prepare/vyr_exiftool.h"

#include "imaging/exiftool/exiftool.h"

namespace quenwick::imaging {

// ExifTool takes the strips of a JPEG-compressed page for a preview image
// when the page is not marked as the full-size image (NewSubfileType 0,
// which the new pages do not carry), and a JPEG thumbnail page for another.
// Copied with -all:all, the source's preview would replace the new pages'
// strip tables; image data is not metadata, so none is copied.
void restore_metadata(const std::string& exiftool, const std::string& source, const std::string& target) {
    remove_stale_exiftool_temp(target);
    run_exiftool({exiftool, "-overwrite_original", "-tagsFromFile", path_argument(source), "-all:all",
                  "--PreviewImage", "--ThumbnailImage", "-ICC_Profile", path_argument(target)});
}

void write_vyr_tag(const std::string& exiftool, const std::string& exiftool_config, const std::string& recipe_file,
                   const std::string& target) {
    const std::string tag = CUSTOM_TAG_NAME;
    remove_stale_exiftool_temp(target);
    run_exiftool({exiftool, "-config", path_argument(exiftool_config), "-overwrite_original", "-IFD0:" + tag + "=",
                  "-IFD1:" + tag + "<=" + recipe_file, path_argument(target)});
}

}  // namespace quenwick::imaging
