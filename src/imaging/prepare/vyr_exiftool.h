// The two ExifTool runs of a re-edit's preparation: the host's metadata
// copied back onto the new two-page file, and the recipe written into the
// Vyr tag on page 1.
#pragma once

#include <string>

namespace quenwick::imaging {

// Every tag of `source` (the inner backup), the ICC profile named on its
// own, written into `target` in place. Raises as run_exiftool.
void restore_metadata(const std::string& exiftool, const std::string& source, const std::string& target);

// Tag 65006 removed from IFD0 and set in IFD1 to the content of
// `recipe_file`, in one run with the tag configuration loaded.
void write_vyr_tag(const std::string& exiftool, const std::string& exiftool_config, const std::string& recipe_file,
                   const std::string& target);

}  // namespace quenwick::imaging
