// Names only: nothing here looks at or touches a file.
#include "core/photo_files.h"

#include "platform/platform.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace quenwick::core {

namespace {

constexpr std::string_view kOrvSuffix = "_ORV";
constexpr std::string_view kTemporaryInfix = ".Quenwick-";
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::size_t kTemporaryDigits = 16;
constexpr std::size_t kTemporaryExtra = kTemporaryInfix.size() + kTemporaryDigits + kTemporarySuffix.size();
constexpr std::string_view kExifToolSuffix = "_exiftool_tmp";
// ExifTool writes a file through "<file>_exiftool_tmp": a file it writes
// leaves room for that.
constexpr std::size_t kExifToolExtra = kExifToolSuffix.size();

// The part of `jpeg_name` that starts its temporary file's name: all of it,
// or as much as fits, cut at a character boundary.
std::string_view temporary_stem(std::string_view jpeg_name) {
    return platform::cut_name(jpeg_name, platform::kLongestFileName - kExifToolExtra - kTemporaryExtra);
}

// `path` with `suffix` added to its name. A name that would outgrow the
// longest file name is cut, and a digest of the whole name goes before the
// suffix, so that photos whose long names differ only past the cut never
// share a file.
std::string with_suffix(const std::string& path, const std::string& suffix) {
    const std::string name = platform::file_name(path);
    if (platform::name_length(name + suffix) <= platform::kLongestFileName) return path + suffix;
    std::uint64_t digest = 0xcbf29ce484222325ull;  // FNV-1a
    for (unsigned char c : name) digest = (digest ^ c) * 0x100000001b3ull;
    char mark[10];
    std::snprintf(mark, sizeof mark, "~%08x", static_cast<unsigned>(digest ^ (digest >> 32)));
    const std::size_t room = platform::kLongestFileName - platform::name_length(std::string(mark) + suffix);
    return path.substr(0, path.size() - name.size()) + std::string(platform::cut_name(name, room)) + mark + suffix;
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

std::string backup_of(const std::string& tiff) { return with_suffix(tiff, ".Quenwick.bak"); }
std::string kept_backup_name(const std::string& backup, unsigned n) {
    return with_suffix(backup, "." + std::to_string(n));
}

std::string preparation_backup_of(const std::string& tiff) { return with_suffix(tiff, ".OrvRun.bak"); }
std::string preparation_temporary_of(const std::string& tiff) { return with_suffix(tiff, ".OrvRun.tmp"); }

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
