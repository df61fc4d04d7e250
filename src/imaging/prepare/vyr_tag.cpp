// The two-page layout that the host and the plug-ins share, and the Vyr tag
// (65006) that carries the edit recipe on page 1.
//
// Preparing a re-edit writes page 0 twice into a new classic TIFF beside the
// original and only then replaces the original with it, so a failure before
// the replace leaves the user's file untouched; the metadata is copied back
// by ExifTool from a short-lived inner backup.
//
// The recipe is read back from the directory entry itself rather than
// through libtiff, which would cut the last character of an ASCII value
// that lacks its NUL and would pass over a value it cannot read as if the
// tag were missing.
#include "imaging/prepare/vyr_tag.h"

#include "core/finally.h"
#include "core/log.h"
#include "core/photo_files.h"
#include "core/retry.h"
#include "core/unicode.h"
#include "imaging/exiftool/exiftool.h"
#include "imaging/prepare/page_copy.h"
#include "imaging/prepare/vyr_exiftool.h"
#include "imaging/tiff/ifd_reader.h"
#include "imaging/tiff/tiff_io.h"
#include "platform/platform.h"

#include <tiffio.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

namespace quenwick::imaging {

namespace {

std::string number_text(double v) {
    char text[64];
    auto result = std::to_chars(text, text + sizeof text, v);
    return std::string(text, result.ptr);
}

// A value of a numeric field type as text: the numbers joined by blanks,
// rationals as numerator/denominator.
std::string numbers_as_text(const IfdReader& r, std::uint16_t type, const std::string& bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const int size = type_size(type);
    std::string text;
    for (std::size_t at = 0; at + size <= bytes.size(); at += size) {
        if (!text.empty()) text += ' ';
        switch (type) {
        case TIFF_SBYTE: text += std::to_string(static_cast<std::int8_t>(data[at])); break;
        case TIFF_SHORT: text += std::to_string(r.get(data + at, 2)); break;
        case TIFF_SSHORT: text += std::to_string(static_cast<std::int16_t>(r.get(data + at, 2))); break;
        case TIFF_LONG: case TIFF_IFD: text += std::to_string(r.get(data + at, 4)); break;
        case TIFF_SLONG: text += std::to_string(static_cast<std::int32_t>(r.get(data + at, 4))); break;
        case TIFF_LONG8: case TIFF_IFD8: text += std::to_string(r.get(data + at, 8)); break;
        case TIFF_SLONG8: text += std::to_string(static_cast<std::int64_t>(r.get(data + at, 8))); break;
        case TIFF_RATIONAL:
            text += std::to_string(r.get(data + at, 4)) + "/" + std::to_string(r.get(data + at + 4, 4));
            break;
        case TIFF_SRATIONAL:
            text += std::to_string(static_cast<std::int32_t>(r.get(data + at, 4))) + "/" +
                    std::to_string(static_cast<std::int32_t>(r.get(data + at + 4, 4)));
            break;
        case TIFF_FLOAT: {
            auto bits = static_cast<std::uint32_t>(r.get(data + at, 4));
            float f;
            std::memcpy(&f, &bits, 4);
            text += number_text(f);
            break;
        }
        case TIFF_DOUBLE: {
            std::uint64_t bits = r.get(data + at, 8);
            double d;
            std::memcpy(&d, &bits, 8);
            text += number_text(d);
            break;
        }
        default: break;
        }
    }
    return text;
}

// Bytes that are not UTF-8 are taken as Latin-1, the character set of the
// TIFF ASCII type's older writers, so that no character is lost.
std::string ascii_text(std::string bytes) {
    if (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
    if (core::is_valid_utf8(bytes)) return bytes;
    std::string text;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else {
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return text;
}

// The text of a Vyr tag value: bytes must be UTF-8, ASCII loses its NUL,
// numbers are written out.
std::string value_text(const IfdReader& r, std::uint16_t type, std::string bytes, const std::string& where) {
    switch (type) {
    case TIFF_BYTE:
    case TIFF_UNDEFINED:
        if (!core::is_valid_utf8(bytes)) throw platform::EncodingError(where + " is not valid UTF-8");
        return bytes;
    case TIFF_ASCII:
        return ascii_text(std::move(bytes));
    default:
        return numbers_as_text(r, type, bytes);
    }
}


// Tag 65006 of one directory, as text, when the directory has it.
std::optional<std::string> vyr_tag_of(const IfdReader& r, const Ifd& ifd, int page) {
    const IfdEntry* entry = ifd.find(static_cast<std::uint16_t>(CUSTOM_TAG_ID));
    if (!entry) return std::nullopt;
    const std::string where =
        "tag " + std::to_string(CUSTOM_TAG_ID) + " on page " + std::to_string(page) + " of " + r.raw().path();
    return value_text(r, entry->type, r.value_bytes(*entry, where), where);
}

}  // namespace

void duplica_frame0_su_frame1(const std::string& file_tiff, const std::string& exiftool) {
    const std::string backup = core::preparation_backup_of(file_tiff);
    const std::string temporary = core::preparation_temporary_of(file_tiff);
    core::log_info("Duplicating frame 0 -> frame 1 (backup: %s)", backup);
    core::log_file_diagnostics(file_tiff);
    // Both are made new, never through a link or file planted at their
    // names: whatever an earlier run (or anyone) left there goes first.
    for (const std::string& leftover : {backup, temporary}) {
        if (platform::name_taken(leftover)) {
            core::_remove_quiet(leftover);
            core::log_warning("Removed %s, left beside the TIFF", leftover);
        }
    }
    core::retry_on_lock([&] { platform::copy_to_new_file(file_tiff, backup, platform::CopyMode::content_only); },
                        "working copy");

    core::Finally clean_up([&] {
        core::_remove_quiet(backup);
        core::_remove_quiet(temporary);
    });
    const PageDigests written = write_page0_twice(file_tiff, temporary);
    core::retry_on_lock([&] { platform::replace_file(temporary, file_tiff); }, "TIFF replace");
    restore_metadata(exiftool, backup, file_tiff);
    // ExifTool takes JPEG-compressed strips for a preview image it may
    // rewrite; the pages must hold exactly what was written.
    check_page_digests(file_tiff, written, "the metadata restore");
}

void scrivi_tag_in_tiff(const std::string& file_tiff, const std::string& tag_json_string,
                        const std::string& exiftool, const std::string& exiftool_config,
                        const std::optional<std::string>& recipe_file) {
    const std::string bytes = core::to_crlf(core::normalize_newlines(tag_json_string));
    std::string recipe;
    if (recipe_file) {
        recipe = *recipe_file;
        if (platform::name_taken(recipe)) core::_remove_quiet(recipe);
        platform::write_new_file(recipe, bytes);
    } else {
        for (int attempt = 0;; ++attempt) {
            recipe = platform::join(platform::temp_dir(), "quenwick-" + platform::random_name() + ".txt");
            try {
                platform::write_new_file(recipe, bytes);
                break;
            } catch (const platform::FileSystemError& e) {
                if (e.error_number() != EEXIST || attempt >= 100) throw;
            }
        }
    }
    core::Finally clean_up([&] { core::_remove_quiet(recipe); });
    write_vyr_tag(exiftool, exiftool_config, recipe, file_tiff);
}

std::optional<std::string> leggi_tag_da_tiff(const std::string& file_tiff) {
    TiffFile tiff = TiffFile::open_read(file_tiff);
    RawFile raw(file_tiff);
    const IfdReader reader(raw);
    // libtiff walks the chain of directories and checks each one; its
    // entries are then read here. libtiff stops quietly at a loop, so a
    // chain that goes on where libtiff stops is a broken file, not its end.
    for (int page = 0;; ++page) {
        const Ifd ifd = reader.read_directory(TIFFCurrentDirOffset(tiff.get()), page);
        if (std::optional<std::string> text = vyr_tag_of(reader, ifd, page)) return text;
        if (ifd.next == 0) return std::nullopt;
        tiff.clear_error();
        if (!TIFFReadDirectory(tiff.get())) {
            tiff.fail("cannot read page " + std::to_string(page + 1) + " of " + file_tiff +
                      " (its directories are broken or form a loop)");
        }
    }
}

}  // namespace quenwick::imaging
