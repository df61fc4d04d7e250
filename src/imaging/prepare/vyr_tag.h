// The two-page layout that the host and the plug-ins share, and the Vyr tag
// 65006 that carries the edit recipe on the second page.
#pragma once

#include <optional>
#include <string>

namespace quenwick::imaging {

// Duplicates frame (page) 0 onto frame 1.
// Page 0 written again as page 0 and page 1 of a new classic TIFF that
// replaces the file, the metadata then copied back by ExifTool. Raises on
// failure, possibly after the file has been replaced.
void duplica_frame0_su_frame1(const std::string& file_tiff, const std::string& exiftool);

// Writes the tag into the TIFF.
// Tag 65006 removed from IFD0 and set to the recipe text on IFD1. The
// recipe goes to ExifTool in a file made new at `recipe_file` (whatever has
// that name goes first), where a run killed meanwhile leaves it for the
// next run to find; absent: a new file in the temporary folder. It is
// removed again before the call returns.
void scrivi_tag_in_tiff(const std::string& file_tiff, const std::string& tag_json_string,
                        const std::string& exiftool, const std::string& exiftool_config,
                        const std::optional<std::string>& recipe_file = std::nullopt);

// Reads the tag from the TIFF.
// The text of tag 65006 from the first page that carries it, or absent.
// Raises when the file cannot be read as a TIFF or the bytes are not UTF-8.
std::optional<std::string> leggi_tag_da_tiff(const std::string& file_tiff);

}  // namespace quenwick::imaging
