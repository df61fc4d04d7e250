// Names only: nothing here looks at or touches a file.
#include "core/photo_files.h"

#include "platform/platform.h"

#include <algorithm>

namespace quenwick::core {

namespace {

constexpr std::string_view kOrvSuffix = "_ORV";
constexpr std::string_view kTemporaryInfix = ".Quenwick-";
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::size_t kTemporaryDigits = 16;
// File systems take names of at most 255 bytes (NTFS: 255 UTF-16 units,
// never more than the UTF-8 bytes).
constexpr std::size_t kLongestName = 255;
constexpr std::size_t kTemporaryExtra = kTemporaryInfix.size() + kTemporaryDigits + kTemporarySuffix.size();
constexpr std::string_view kExifToolSuffix = "_exiftool_tmp";
// ExifTool writes the JPEG's temporary file through a working file of its
// own, whose name adds its suffix: that name must fit too.
constexpr std::size_t kLongestTemporary = kLongestName - kExifToolSuffix.size();

// The part of `jpeg_name` that starts its temporary file's name: all of it,
// or as much as fits, cut before a UTF-8 continuation byte.
std::string_view temporary_stem(std::string_view jpeg_name) {
    if (jpeg_name.size() + kTemporaryExtra <= kLongestTemporary) return jpeg_name;
    std::size_t length = kLongestTemporary - kTemporaryExtra;
    while (length > 0 && (static_cast<unsigned char>(jpeg_name[length]) & 0xC0) == 0x80) --length;
    return jpeg_name.substr(0, length);
}

}  // namespace

std::string extension_of(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    return (dot == std::string::npos || dot == 0) ? std::string() : name.substr(dot);
}

std::string stem_of(const std::string& name) { return name.substr(0, name.size() - extension_of(name).size()); }

PhotoNames photo_names(const std::string& photo) {
    const std::string name = platform::file_name(photo);
    PhotoNames names;
    names.folder = platform::parent_path(photo);
    names.extension = extension_of(name);
    names.stem = stem_of(name);
    names.sidecar = platform::join(names.folder, names.stem + ".json");
    names.orv_export = platform::join(names.folder, names.stem + std::string(kOrvSuffix) + names.extension);
    return names;
}

std::string jpeg_of(const std::string& folder, const std::string& result_tiff, bool add_orv) {
    std::string jpeg_stem = stem_of(platform::file_name(result_tiff));
    if (add_orv && !jpeg_stem.ends_with(kOrvSuffix)) jpeg_stem += kOrvSuffix;
    return platform::join(folder, jpeg_stem + ".jpg");
}

std::string backup_of(const std::string& tiff) { return tiff + ".Quenwick.bak"; }
std::string kept_backup_name(const std::string& backup, unsigned n) { return backup + "." + std::to_string(n); }

std::string preparation_backup_of(const std::string& tiff) { return tiff + ".OrvRun.bak"; }
std::string preparation_temporary_of(const std::string& tiff) { return tiff + ".OrvRun.tmp"; }

std::string exiftool_temporary_of(const std::string& file) { return file + std::string(kExifToolSuffix); }

std::string jpeg_temporary_of(const std::string& jpeg, std::string_view digits) {
    const std::string jpeg_name = platform::file_name(jpeg);
    std::string name = jpeg.substr(0, jpeg.size() - jpeg_name.size());
    name += temporary_stem(jpeg_name);
    name += kTemporaryInfix;
    name += digits;
    return name + std::string(kTemporarySuffix);
}

bool is_jpeg_temporary_of(std::string_view name, std::string_view jpeg_name) {
    const std::string_view stem = temporary_stem(jpeg_name);
    if (name.size() != stem.size() + kTemporaryExtra) return false;
    if (name.substr(0, stem.size()) != stem) return false;
    name.remove_prefix(stem.size());
    if (name.substr(0, kTemporaryInfix.size()) != kTemporaryInfix) return false;
    name.remove_prefix(kTemporaryInfix.size());
    const std::string_view digits = name.substr(0, kTemporaryDigits);
    return std::all_of(digits.begin(), digits.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }) &&
           name.substr(kTemporaryDigits) == kTemporarySuffix;
}

}  // namespace quenwick::core
