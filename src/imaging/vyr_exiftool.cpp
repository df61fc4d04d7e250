#include "imaging/vyr_exiftool.h"

#include "imaging/exiftool.h"

namespace quenwick::imaging {

void restore_metadata(const std::string& exiftool, const std::string& source, const std::string& target) {
    remove_stale_exiftool_temp(target);
    run_exiftool({exiftool, "-overwrite_original", "-tagsFromFile", path_argument(source), "-all:all", "-ICC_Profile",
                  path_argument(target)});
}

void write_vyr_tag(const std::string& exiftool, const std::string& exiftool_config, const std::string& recipe_file,
                   const std::string& target) {
    const std::string tag = CUSTOM_TAG_NAME;
    remove_stale_exiftool_temp(target);
    run_exiftool({exiftool, "-config", path_argument(exiftool_config), "-overwrite_original", "-IFD0:" + tag + "=",
                  "-IFD1:" + tag + "<=" + recipe_file, path_argument(target)});
}

}  // namespace quenwick::imaging
