// The name of every file this program puts beside the photo, made from the
// photo's path in this one place: the sidecar, the plug-in's export, the
// JPEG, the backup and the working files of the preparation and the export.
// The hold and the journal of a run live in the data folder instead (see
// workflow/run_journal.h), and so do the second names ExifTool is handed for
// a path it would misread (imaging/exiftool/exiftool.cpp).
//
// In the letters of the design: for a photo P = D/B.E (folder D, stem B, extension E
// with its dot, as written), the sidecar is D/B.json and the export D/B_ORV.E.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quenwick::core {

// The part of a file name from its last dot on; a dot that starts the name
// starts no extension, so ".tif" has none.
std::string extension_of(const std::string& name);
// The file name without that extension.
std::string stem_of(const std::string& name);

// The names that come from the path the host handed over.
struct PhotoNames {
    std::string folder;       // D: "" for a bare name
    std::string stem;         // B
    std::string extension;    // E, e.g. ".TIFF", kept as written
    std::string sidecar;      // D/B.json: the edit recipe
    std::string orv_export;   // D/B_ORV.E: what the plug-in saves as an export
};
PhotoNames photo_names(const std::string& photo);

// The JPEG made from `result_tiff` (the photo or its export), in the photo's
// `folder`: the result's stem, with "_ORV" added when `add_orv` is set and it
// lacks it, + ".jpg".
std::string jpeg_of(const std::string& folder, const std::string& result_tiff, bool add_orv);

// Every name made here for a file beside the photo fits the longest file
// name (platform::kLongestFileName): when the whole photo name and the
// suffix do not, the name is cut and "~<8 hex digits>" of the whole name
// goes before the suffix.
//
// The full backup of the TIFF that is changed in place, and the name an
// earlier backup of that name is kept under instead of being overwritten:
// "<backup>.<n>", n = 1, 2, ...
std::string backup_of(const std::string& tiff);
std::string kept_backup_name(const std::string& backup, unsigned n);

// ExifTool's own working file while it rewrites `file`: "<file>_exiftool_tmp".
std::string exiftool_temporary_of(const std::string& file);

// The preparation's working files beside the TIFF: the inner backup that
// ExifTool copies the metadata back from, and the new two-page file.
std::string preparation_backup_of(const std::string& tiff);
std::string preparation_temporary_of(const std::string& tiff);

// The JPEG while it is written: "<jpeg name>.Quenwick-<16 hex digits>.tmp"
// beside it, `digits` being 16 lower-case hexadecimal digits. A JPEG whose name is near the
// limit of file names lends only as much of its name as still fits with
// room for ExifTool's "_exiftool_tmp", cut at a character boundary.
std::string jpeg_temporary_of(const std::string& jpeg, std::string_view digits);
// Whether the file name `name` is such a temporary file of the JPEG named
// `jpeg_name` (a file name, not a path), whatever its digits.
bool is_jpeg_temporary_of(std::string_view name, std::string_view jpeg_name);

}  // namespace quenwick::core
