// Looking into the JPEGs that the export writes, for the tests: a JPEG
// decoded with libjpeg, the pixels it should show, the same pixels put
// through libjpeg for a reference, Little CMS's own tificc for the colours,
// and the fixture that makes the TIFFs and reads the log.
#pragma once

#include "imaging/tiff/tiff_io.h"
#include "platform/platform.h"

#include "support/data_folder_test.h"
#include "tiff_maker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <lcms2.h>
#include <tiffio.h>

namespace quenwick::imaging {

using test::Color;
using test::Compression;
using test::LogEntry;
using test::names_in;
using test::TempDir;
using test::TiffOptions;

struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int components = 0;
    std::vector<std::uint8_t> pixels;  // interleaved, `components` per pixel
    std::string icc;                   // the embedded profile, empty when none

    const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
        return &pixels[(std::size_t{y} * width + x) * components];
    }
};

struct DecodeErrors {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

[[noreturn]] inline void decode_error_exit(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<DecodeErrors*>(cinfo->err)->jump, 1);
}

// libjpeg reports an error by longjmp back into the function that called
// setjmp, whose own variables may then hold anything they were given since:
// the two steps below change only what the caller passed them.
inline bool decode_jpeg_into(const std::string& bytes, jpeg_decompress_struct& cinfo, DecodeErrors& errors,
                             Image& image) {
    if (setjmp(errors.jump) != 0) return false;
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&cinfo, TRUE);
    JOCTET* icc = nullptr;
    unsigned int icc_size = 0;
    if (jpeg_read_icc_profile(&cinfo, &icc, &icc_size)) {
        image.icc.assign(reinterpret_cast<const char*>(icc), icc_size);
        std::free(icc);
    }
    jpeg_start_decompress(&cinfo);
    image.width = cinfo.output_width;
    image.height = cinfo.output_height;
    image.components = cinfo.output_components;
    image.pixels.resize(std::size_t{image.width} * image.height * image.components);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = &image.pixels[std::size_t{cinfo.output_scanline} * image.width * image.components];
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    return true;
}

inline bool encode_jpeg_into(const Image& rgb, int quality, jpeg_compress_struct& cinfo, DecodeErrors& errors,
                             unsigned char*& buffer, unsigned long& size) {
    if (setjmp(errors.jump) != 0) return false;
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = rgb.width;
    cinfo.image_height = rgb.height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(rgb.at(0, cinfo.next_scanline));
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    return true;
}

// Decodes a whole JPEG; empty image when libjpeg cannot.
inline Image decode_jpeg(const std::string& bytes) {
    Image image;
    jpeg_decompress_struct cinfo{};
    DecodeErrors errors{};
    cinfo.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = decode_error_exit;
    const bool decoded = decode_jpeg_into(bytes, cinfo, errors, image);
    jpeg_destroy_decompress(&cinfo);
    return decoded ? image : Image{};
}

inline Image read_jpeg(const std::string& path) { return decode_jpeg(platform::read_file(path)); }

// What libjpeg's defaults make of an RGB image at this quality: the
// reference against which an export's pixels can be compared closely.
inline Image jpeg_round_trip(const Image& rgb, int quality = 96) {
    jpeg_compress_struct cinfo{};
    DecodeErrors errors{};
    cinfo.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = decode_error_exit;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    std::string bytes;
    if (encode_jpeg_into(rgb, quality, cinfo, errors, buffer, size))
        bytes.assign(reinterpret_cast<const char*>(buffer), size);
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return decode_jpeg(bytes);
}

// Page 0 of an 8-bit TIFF with at least three samples per pixel (tificc's
// output), as RGB.
inline Image read_rgb8_tiff(const std::string& path) {
    TiffFile file = TiffFile::open_read(path);
    TIFF* tif = file.get();
    Image image;
    std::uint16_t spp = 0, bits = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &image.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &image.height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    EXPECT_EQ(bits, 8);
    EXPECT_GE(spp, 3);
    image.components = 3;
    image.pixels.resize(std::size_t{image.width} * image.height * 3);
    auto put = [&](std::uint32_t x, std::uint32_t y, const std::uint8_t* pixel) {
        if (x < image.width && y < image.height) std::memcpy(&image.pixels[(std::size_t{y} * image.width + x) * 3], pixel, 3);
    };
    if (TIFFIsTiled(tif)) {
        std::uint32_t tw = 0, th = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
        std::vector<std::uint8_t> tile(TIFFTileSize(tif));
        for (std::uint32_t ty = 0; ty < image.height; ty += th) {
            for (std::uint32_t tx = 0; tx < image.width; tx += tw) {
                if (TIFFReadTile(tif, tile.data(), tx, ty, 0, 0) < 0) file.fail("test: cannot read tile");
                for (std::uint32_t y = 0; y < th; ++y) {
                    for (std::uint32_t x = 0; x < tw; ++x) put(tx + x, ty + y, &tile[(std::size_t{y} * tw + x) * spp]);
                }
            }
        }
    } else {
        std::vector<std::uint8_t> row(TIFFScanlineSize(tif));
        for (std::uint32_t y = 0; y < image.height; ++y) {
            if (TIFFReadScanline(tif, row.data(), y, 0) < 0) file.fail("test: cannot read row");
            for (std::uint32_t x = 0; x < image.width; ++x) put(x, y, &row[std::size_t{x} * spp]);
        }
    }
    return image;
}

using Expected = std::function<std::array<int, 3>(std::uint32_t x, std::uint32_t y)>;

// Mean absolute difference per sample between a decoded JPEG and what it
// should show.
inline double mean_error(const Image& jpeg, const Expected& expected) {
    double sum = 0;
    for (std::uint32_t y = 0; y < jpeg.height; ++y) {
        for (std::uint32_t x = 0; x < jpeg.width; ++x) {
            const auto want = expected(x, y);
            for (int c = 0; c < 3; ++c) sum += std::abs(int{jpeg.at(x, y)[c]} - want[c]);
        }
    }
    return sum / (3.0 * jpeg.width * jpeg.height);
}

inline Expected same_as(const Image& reference) {
    return [&reference](std::uint32_t x, std::uint32_t y) {
        const std::uint8_t* p = reference.at(x, y);
        return std::array<int, 3>{p[0], p[1], p[2]};
    };
}

inline Image image_of(std::uint32_t width, std::uint32_t height, const Expected& expected) {
    Image image;
    image.width = width;
    image.height = height;
    image.components = 3;
    image.pixels.resize(std::size_t{width} * height * 3);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const auto v = expected(x, y);
            for (int c = 0; c < 3; ++c) image.pixels[(std::size_t{y} * width + x) * 3 + c] = static_cast<std::uint8_t>(v[c]);
        }
    }
    return image;
}

// Mean error of an export against the same pixels put through libjpeg:
// what is left is the rounding of single levels before the encoder.
inline double error_after_jpeg(const Image& jpeg, const Image& expected_rgb) {
    const Image reference = jpeg_round_trip(expected_rgb);
    return mean_error(jpeg, same_as(reference));
}
inline double error_after_jpeg(const Image& jpeg, const Expected& expected) {
    return error_after_jpeg(jpeg, image_of(jpeg.width, jpeg.height, expected));
}

inline int to8(std::uint32_t value, int bits) {
    return bits == 16 ? static_cast<int>(std::lround(value / 257.0)) : static_cast<int>(value);
}

// What the plain conversion of page 0 made by the fixture maker shows.
inline Expected plain_pattern(const TiffOptions& options) {
    return [options](std::uint32_t x, std::uint32_t y) {
        auto s = [&](int c) { return to8(test::pattern_sample(options, x, y, c), options.bits); };
        switch (options.color) {
        case Color::grey: return std::array<int, 3>{s(0), s(0), s(0)};
        case Color::palette: {
            const int i = s(0);  // the maker's colour map
            return std::array<int, 3>{i, 255 - i, i * 5 % 256};
        }
        case Color::cmyk: {
            auto ink = [&](int c) { return static_cast<int>(std::lround((255 - s(c)) * (255 - s(3)) / 255.0)); };
            return std::array<int, 3>{ink(0), ink(1), ink(2)};
        }
        default: return std::array<int, 3>{s(0), s(1), s(2)};
        }
    };
}

// The built-in sRGB profile of Little CMS, serialised.
inline std::string builtin_srgb() {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(srgb, nullptr, &size);
    std::string bytes(size, '\0');
    cmsSaveProfileToMem(srgb, bytes.data(), &size);
    cmsCloseProfile(srgb);
    return bytes;
}

// A profile without its creation time, which Little CMS sets when it
// serialises one.
inline std::string without_date(std::string profile) {
    if (profile.size() >= 36) std::fill(profile.begin() + 24, profile.begin() + 36, '\0');
    return profile;
}

// tificc's perceptual transform of page 0 to its built-in sRGB, 8 bits.
inline Image tificc_reference(const TempDir& dir, const std::string& tiff) {
    const std::string out = dir / "tificc-reference.tif";
    const auto run = platform::run_captured({QUENWICK_TIFICC, "-t0", "-o*sRGB", "-w8", tiff, out},
                                            std::chrono::seconds(60));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return read_rgb8_tiff(out);
}

inline std::string icc(const char* name) { return test::icc_path(name); }

// Mean error per sample of an export against its expected pixels put
// through libjpeg alike. A transform skipped or wrongly applied is off by
// several levels.
inline constexpr double kJpegTolerance = 0.5;

class JpegExportTest : public test::LoggedTest {
protected:
    std::string make(const TiffOptions& options, const std::string& name = "in.tif") {
        const std::string path = dir_ / name;
        test::make_tiff(path, options);
        return path;
    }

    int count_entries(const std::string& level, const std::string& text) {
        const auto all = log_entries();
        return static_cast<int>(std::count(all.begin(), all.end(), LogEntry{level, text}));
    }

    TempDir dir_;
};

inline constexpr const char* kNoProfileWarning = "sRGB requested but the TIFF has no ICC profile: saving without conversion.";

// `export_jpeg` raises a TiffError, whose text is given back (empty when none
// was raised), and `folder` then holds exactly the files named `left`.
inline std::string expect_export_refused(const std::function<void()>& export_jpeg, const std::string& folder,
                                         const std::vector<std::string>& left) {
    std::string message;
    try {
        export_jpeg();
        ADD_FAILURE() << "no error raised";
    } catch (const TiffError& e) {
        message = e.what();
    }
    EXPECT_EQ(names_in(folder), left);
    return message;
}

}  // namespace quenwick::imaging
