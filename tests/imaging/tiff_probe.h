// Looking into TIFFs from the outside, for the tests: pages decoded with
// libtiff, the Vyr tag as libtiff sees it, metadata as ExifTool reports it,
// and a small editor of classic-TIFF directory entries that forges the
// broken and unusual files a user may hand over.
#pragma once

#include "platform/platform.h"
#include "tiff_maker.h"

#ifdef _WIN32
#include "platform/wide_text.h"
#endif

#include <gtest/gtest.h>
#include <tiffio.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quenwick::test {

// libtiff, quietly: the files here are often broken on purpose.
inline TIFF* open_quiet(const std::string& path) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    auto quiet = [](TIFF*, void*, const char*, const char*, va_list) { return 1; };
    TIFFOpenOptionsSetErrorHandlerExtR(options, quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, quiet, nullptr);
#ifdef _WIN32
    TIFF* tif = TIFFOpenWExt(platform::wide(path).c_str(), "r", options);
#else
    TIFF* tif = TIFFOpenExt(path.c_str(), "r", options);
#endif
    TIFFOpenOptionsFree(options);
    return tif;
}

struct Tiff {
    explicit Tiff(const std::string& path) : tif(open_quiet(path)) {
        if (!tif) throw std::runtime_error("libtiff cannot open " + path);
    }
    ~Tiff() { TIFFClose(tif); }
    Tiff(const Tiff&) = delete;
    Tiff& operator=(const Tiff&) = delete;
    TIFF* tif;
};

inline int page_count(const std::string& path) {
    Tiff t(path);
    return TIFFNumberOfDirectories(t.tif);
}

// A page as libtiff decodes it: its layout and every strip or tile decoded,
// one after the other (JPEG-compressed YCbCr as RGB).
struct DecodedPage {
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 0, samples = 0, photometric = 0, compression = 0, planar = 0;
    bool tiled = false;
    std::vector<unsigned char> data;
};

inline DecodedPage decode_page(const std::string& path, int page) {
    Tiff t(path);
    if (!TIFFSetDirectory(t.tif, static_cast<tdir_t>(page))) throw std::runtime_error("no page " + std::to_string(page));
    DecodedPage p;
    TIFFGetField(t.tif, TIFFTAG_IMAGEWIDTH, &p.width);
    TIFFGetField(t.tif, TIFFTAG_IMAGELENGTH, &p.height);
    TIFFGetFieldDefaulted(t.tif, TIFFTAG_BITSPERSAMPLE, &p.bits);
    TIFFGetFieldDefaulted(t.tif, TIFFTAG_SAMPLESPERPIXEL, &p.samples);
    TIFFGetField(t.tif, TIFFTAG_PHOTOMETRIC, &p.photometric);
    TIFFGetFieldDefaulted(t.tif, TIFFTAG_COMPRESSION, &p.compression);
    TIFFGetFieldDefaulted(t.tif, TIFFTAG_PLANARCONFIG, &p.planar);
    p.tiled = TIFFIsTiled(t.tif);
    if (p.compression == COMPRESSION_JPEG && p.photometric == PHOTOMETRIC_YCBCR) {
        TIFFSetField(t.tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    const std::uint32_t n = p.tiled ? TIFFNumberOfTiles(t.tif) : TIFFNumberOfStrips(t.tif);
    std::vector<unsigned char> buffer(static_cast<std::size_t>(p.tiled ? TIFFTileSize(t.tif) : TIFFStripSize(t.tif)));
    for (std::uint32_t i = 0; i < n; ++i) {
        tmsize_t got = p.tiled ? TIFFReadEncodedTile(t.tif, i, buffer.data(), static_cast<tmsize_t>(buffer.size()))
                               : TIFFReadEncodedStrip(t.tif, i, buffer.data(), static_cast<tmsize_t>(buffer.size()));
        if (got < 0) throw std::runtime_error("cannot decode " + path);
        p.data.insert(p.data.end(), buffer.begin(), buffer.begin() + got);
    }
    return p;
}

// Whether two stripped pages decode to the same rows, compared one row at a
// time so that pages of any size can be compared.
inline bool same_rows(const std::string& path_a, int page_a, const std::string& path_b, int page_b) {
    Tiff a(path_a), b(path_b);
    if (!TIFFSetDirectory(a.tif, static_cast<tdir_t>(page_a)) || !TIFFSetDirectory(b.tif, static_cast<tdir_t>(page_b))) {
        return false;
    }
    std::uint32_t height_a = 0, height_b = 0;
    TIFFGetField(a.tif, TIFFTAG_IMAGELENGTH, &height_a);
    TIFFGetField(b.tif, TIFFTAG_IMAGELENGTH, &height_b);
    if (height_a != height_b || TIFFScanlineSize64(a.tif) != TIFFScanlineSize64(b.tif)) return false;
    std::vector<unsigned char> row_a(static_cast<std::size_t>(TIFFScanlineSize64(a.tif)));
    std::vector<unsigned char> row_b(row_a.size());
    for (std::uint32_t y = 0; y < height_a; ++y) {
        if (TIFFReadScanline(a.tif, row_a.data(), y, 0) != 1 || TIFFReadScanline(b.tif, row_b.data(), y, 0) != 1 ||
            row_a != row_b) {
            return false;
        }
    }
    return true;
}

// Tag 65006 of a page as libtiff reads it: field type and bytes.
struct RawTag {
    TIFFDataType type;
    std::string bytes;
};

inline std::optional<RawTag> vyr_tag_on(const std::string& path, int page) {
    Tiff t(path);
    if (!TIFFSetDirectory(t.tif, static_cast<tdir_t>(page))) throw std::runtime_error("no page " + std::to_string(page));
    const TIFFField* field = TIFFFindField(t.tif, 65006, TIFF_ANY);
    std::uint32_t count = 0;
    void* data = nullptr;
    if (!field || !TIFFGetField(t.tif, 65006, &count, &data)) return std::nullopt;
    return RawTag{TIFFFieldDataType(field), std::string(static_cast<const char*>(data), count)};
}

inline std::uint16_t compression_of(const std::string& path, int page) {
    Tiff t(path);
    std::uint16_t compression = 0;
    if (TIFFSetDirectory(t.tif, static_cast<tdir_t>(page))) {
        TIFFGetFieldDefaulted(t.tif, TIFFTAG_COMPRESSION, &compression);
    }
    return compression;
}

inline std::string icc_profile_of(const std::string& path, int page) {
    Tiff t(path);
    TIFFSetDirectory(t.tif, static_cast<tdir_t>(page));
    std::uint32_t count = 0;
    void* data = nullptr;
    if (!TIFFGetField(t.tif, TIFFTAG_ICCPROFILE, &count, &data)) return {};
    return std::string(static_cast<const char*>(data), count);
}

inline bool is_classic_tiff(const std::string& path) {
    const std::string head = platform::read_file(path).substr(0, 4);
    return head == std::string("II*\0", 4) || head == std::string("MM\0*", 4);
}

// One tag's value as ExifTool prints it ("-s3"), e.g. "IFD0:Artist".
inline std::string exiftool_value(const std::string& path, const std::string& tag) {
    platform::CapturedRun run =
        quenwick::test::run_exiftool_args(QUENWICK_EXIFTOOL, {"-s3", "-" + tag, path}, std::chrono::seconds(60));
    std::string out = run.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// `from` copied to `to` byte for byte, or rewritten by libtiff's tiffcp as
// a BigTIFF. Call it under ASSERT_NO_FATAL_FAILURE.
inline void copy_tiff(const std::string& from, const std::string& to, bool big_tiff) {
    if (!big_tiff) {
        platform::copy_file(from, to, platform::CopyMode::content_only);
        return;
    }
    const auto copied = platform::run_captured({QUENWICK_TIFFCP, "-8", from, to}, std::chrono::seconds(60));
    ASSERT_EQ(copied.exit_code, 0) << copied.err;
}

// The chain of pages of a classic TIFF or a BigTIFF, as stored: where each
// page's directory lies and where its link to the next page is kept.
class PageChain {
public:
    explicit PageChain(const std::string& path) : path_(path), bytes_(platform::read_file(path)) {
        little_ = bytes_.compare(0, 2, "II") == 0;
        big_tiff_ = get(2, 2) == 43;
        for (std::uint64_t at = big_tiff_ ? get(8, 8) : get(4, 4); at != 0 && directories_.size() < 16;) {
            const std::uint64_t entries = get(at, big_tiff_ ? 8 : 2);
            const std::size_t link = static_cast<std::size_t>(at + (big_tiff_ ? 8 + 20 * entries : 2 + 12 * entries));
            directories_.push_back(at);
            links_.push_back(link);
            at = get(link, big_tiff_ ? 8 : 4);
        }
    }
    bool big_tiff() const { return big_tiff_; }
    std::uint64_t directory(int page) const { return directories_.at(page); }
    // Points page `page`'s link at `offset` and writes the file back.
    void link(int page, std::uint64_t offset) {
        const std::size_t at = links_.at(page);
        const int n = big_tiff_ ? 8 : 4;
        for (int i = 0; i < n; ++i) {
            const int shift = little_ ? 8 * i : 8 * (n - 1 - i);
            bytes_[at + i] = static_cast<char>((offset >> shift) & 0xFF);
        }
        platform::write_file(path_, bytes_);
    }

private:
    std::uint64_t get(std::uint64_t at, int n) const {
        if (at + n > bytes_.size()) throw std::runtime_error("the chain of pages leaves " + path_);
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) {
            const auto byte = static_cast<std::uint8_t>(bytes_[static_cast<std::size_t>(at) + i]);
            v |= static_cast<std::uint64_t>(byte) << (little_ ? 8 * i : 8 * (n - 1 - i));
        }
        return v;
    }

    std::string path_;
    std::string bytes_;
    bool little_ = true;
    bool big_tiff_ = false;
    std::vector<std::uint64_t> directories_;
    std::vector<std::size_t> links_;
};

// Edits directory entries of a classic TIFF in memory, then writes it out.
class TiffPatcher {
public:
    explicit TiffPatcher(const std::string& path) : bytes_(platform::read_file(path)) {
        little_ = bytes_.compare(0, 2, "II") == 0;
    }

    std::uint32_t ifd_offset(int page) const {
        std::uint32_t offset = get32(4);
        for (int i = 0; i < page; ++i) offset = get32(offset + 2 + 12 * get16(offset));
        return offset;
    }
    // Where the 12-byte entry of `tag` on `page` starts.
    std::size_t entry(int page, std::uint16_t tag) const {
        const std::uint32_t ifd = ifd_offset(page);
        for (std::uint32_t i = 0; i < get16(ifd); ++i) {
            const std::size_t at = ifd + 2 + 12 * i;
            if (get16(at) == tag) return at;
        }
        throw std::runtime_error("no tag " + std::to_string(tag) + " on page " + std::to_string(page));
    }
    std::uint32_t value_of(int page, std::uint16_t tag) const {
        const std::size_t at = entry(page, tag);
        return get16(at + 2) == TIFF_SHORT ? get16(at + 8) : get32(at + 8);
    }
    void set_type(int page, std::uint16_t tag, std::uint16_t type) { put16(entry(page, tag) + 2, type); }
    void set_count(int page, std::uint16_t tag, std::uint32_t count) { put32(entry(page, tag) + 4, count); }
    // A one-value SHORT or LONG entry.
    void set_value(int page, std::uint16_t tag, std::uint32_t value) {
        const std::size_t at = entry(page, tag);
        if (get16(at + 2) == TIFF_SHORT) put16(at + 8, static_cast<std::uint16_t>(value));
        else put32(at + 8, value);
    }
    void set_next_ifd(int page, std::uint32_t offset) {
        const std::uint32_t ifd = ifd_offset(page);
        put32(ifd + 2 + 12 * get16(ifd), offset);
    }
    void set_bytes(std::size_t at, const std::string& replacement) { bytes_.replace(at, replacement.size(), replacement); }
    void truncate(std::size_t size) { bytes_.resize(size); }
    std::size_t size() const { return bytes_.size(); }
    void save(const std::string& path) const { platform::write_file(path, bytes_); }

private:
    std::uint32_t get(std::size_t at, int n) const {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            const auto byte = static_cast<unsigned char>(bytes_.at(at + i));
            v |= static_cast<std::uint32_t>(byte) << (little_ ? 8 * i : 8 * (n - 1 - i));
        }
        return v;
    }
    void put(std::size_t at, int n, std::uint32_t v) {
        for (int i = 0; i < n; ++i) {
            bytes_.at(at + i) = static_cast<char>((v >> (little_ ? 8 * i : 8 * (n - 1 - i))) & 0xFF);
        }
    }
    std::uint16_t get16(std::size_t at) const { return static_cast<std::uint16_t>(get(at, 2)); }
    std::uint32_t get32(std::size_t at) const { return get(at, 4); }
    void put16(std::size_t at, std::uint16_t v) { put(at, 2, v); }
    void put32(std::size_t at, std::uint32_t v) { put(at, 4, v); }

    std::string bytes_;
    bool little_ = true;
};

}  // namespace quenwick::test
