// The JPEG export against real files: TIFFs from the fixture maker (or
// written here with libtiff for layouts the maker has no option for), the
// JPEG read back with libjpeg, colours checked against Little CMS's own
// tificc, metadata checked with the real ExifTool.
#include "imaging/exiftool.h"
#include "imaging/jpeg_export.h"
#include "imaging/jpeg_pipeline.h"
#include "imaging/jpeg_writer.h"
#include "imaging/pixel_convert.h"
#include "imaging/tiff_io.h"

#include "support/data_folder_test.h"
#include "tiff_maker.h"
#include "tiff_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <lcms2.h>
#include <tiffio.h>

namespace quenwick::imaging {
namespace {

using test::LogEntry;
using test::TempDir;
using test::Color;
using test::Compression;
using test::TiffOptions;
using ::testing::HasSubstr;

constexpr const char* kExifTool = QUENWICK_EXIFTOOL;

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

[[noreturn]] void decode_error_exit(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<DecodeErrors*>(cinfo->err)->jump, 1);
}

// Decodes a whole JPEG; empty image when libjpeg cannot.
Image decode_jpeg(const std::string& bytes) {
    Image image;
    jpeg_decompress_struct cinfo{};
    DecodeErrors errors{};
    cinfo.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = decode_error_exit;
    if (setjmp(errors.jump) == 0) {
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
    } else {
        image = Image{};
    }
    jpeg_destroy_decompress(&cinfo);
    return image;
}

Image read_jpeg(const std::string& path) { return decode_jpeg(platform::read_file(path)); }

// What libjpeg's defaults make of an RGB image at this quality: the
// reference against which an export's pixels can be compared closely.
Image jpeg_round_trip(const Image& rgb, int quality = 96) {
    jpeg_compress_struct cinfo{};
    DecodeErrors errors{};
    cinfo.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = decode_error_exit;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    std::string bytes;
    if (setjmp(errors.jump) == 0) {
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
        bytes.assign(reinterpret_cast<const char*>(buffer), size);
    }
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return decode_jpeg(bytes);
}

// Page 0 of an 8-bit TIFF with at least three samples per pixel (tificc's
// output), as RGB.
Image read_rgb8_tiff(const std::string& path) {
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
double mean_error(const Image& jpeg, const Expected& expected) {
    double sum = 0;
    for (std::uint32_t y = 0; y < jpeg.height; ++y) {
        for (std::uint32_t x = 0; x < jpeg.width; ++x) {
            const auto want = expected(x, y);
            for (int c = 0; c < 3; ++c) sum += std::abs(int{jpeg.at(x, y)[c]} - want[c]);
        }
    }
    return sum / (3.0 * jpeg.width * jpeg.height);
}

Expected same_as(const Image& reference) {
    return [&reference](std::uint32_t x, std::uint32_t y) {
        const std::uint8_t* p = reference.at(x, y);
        return std::array<int, 3>{p[0], p[1], p[2]};
    };
}

Image image_of(std::uint32_t width, std::uint32_t height, const Expected& expected) {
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
double error_after_jpeg(const Image& jpeg, const Image& expected_rgb) {
    const Image reference = jpeg_round_trip(expected_rgb);
    return mean_error(jpeg, same_as(reference));
}
double error_after_jpeg(const Image& jpeg, const Expected& expected) {
    return error_after_jpeg(jpeg, image_of(jpeg.width, jpeg.height, expected));
}

int to8(std::uint32_t value, int bits) {
    return bits == 16 ? static_cast<int>(std::lround(value / 257.0)) : static_cast<int>(value);
}

// What the plain conversion of page 0 made by the fixture maker shows.
Expected plain_pattern(const TiffOptions& options) {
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
std::string builtin_srgb() {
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
std::string without_date(std::string profile) {
    if (profile.size() >= 36) std::fill(profile.begin() + 24, profile.begin() + 36, '\0');
    return profile;
}

// tificc's perceptual transform of page 0 to its built-in sRGB, 8 bits.
Image tificc_reference(const TempDir& dir, const std::string& tiff) {
    const std::string out = dir / "tificc-reference.tif";
    const auto run = platform::run_captured({QUENWICK_TIFICC, "-t0", "-o*sRGB", "-w8", tiff, out},
                                            std::chrono::seconds(60));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return read_rgb8_tiff(out);
}

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : platform::list_directory(folder)) names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    return names;
}

std::string icc(const char* name) { return test::icc_path(name); }

// Mean error per sample of an export against its expected pixels put
// through libjpeg alike. A transform skipped or wrongly applied is off by
// several levels.
constexpr double kJpegTolerance = 0.5;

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

constexpr const char* kNoProfileWarning = "sRGB requested but the TIFF has no ICC profile: saving without conversion.";

// ---- the four cases of sRGB conversion and profile ------------------------

struct ProfileCase {
    const char* name;
    bool convert;
    const char* source_profile;  // nullptr: none
    enum class Embedded { builtin_srgb, source, none } embedded;
    bool transformed;
    bool warning;
};

class ProfileCases : public JpegExportTest, public ::testing::WithParamInterface<ProfileCase> {};

TEST_P(ProfileCases, PixelsProfileAndWarningFollowTheSettings) {
    const ProfileCase& c = GetParam();
    TiffOptions options;
    options.width = 160;
    options.height = 120;
    options.bits = 16;
    options.compression = Compression::deflate;
    if (c.source_profile) options.icc_profile = icc(c.source_profile);
    const std::string tiff = make(options);
    const std::string jpeg = dir_ / "out.jpg";
    core::settings().CONVERT_TO_SRGB = c.convert;

    converti_tiff_jpeg(tiff, jpeg, kExifTool);

    const Image out = read_jpeg(jpeg);
    ASSERT_EQ(out.width, options.width);
    ASSERT_EQ(out.height, options.height);
    ASSERT_EQ(out.components, 3);
    switch (c.embedded) {
    case ProfileCase::Embedded::builtin_srgb: EXPECT_EQ(without_date(out.icc), without_date(builtin_srgb())); break;
    case ProfileCase::Embedded::source: EXPECT_EQ(out.icc, platform::read_file(icc(c.source_profile))); break;
    case ProfileCase::Embedded::none: EXPECT_EQ(out.icc, ""); break;
    }
    if (c.transformed) {
        const Image reference = tificc_reference(dir_, tiff);
        EXPECT_LT(error_after_jpeg(out, reference), kJpegTolerance);
    } else {
        EXPECT_LT(error_after_jpeg(out, plain_pattern(options)), kJpegTolerance);
    }
    EXPECT_EQ(count_entries("WARNING", kNoProfileWarning), c.warning ? 1 : 0);
    const auto all = log_entries();
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const LogEntry& e) { return e.level == "WARNING"; }),
              c.warning ? 1 : 0);
    EXPECT_EQ(count_entries("INFO", "JPEG conversion (quality=96, sRGB=" + std::string(c.convert ? "True" : "False") +
                                        "): " + jpeg),
              1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProfileCases,
    ::testing::Values(
        ProfileCase{"ConvertWithProfile", true, "AdobeCompat-v4.icc", ProfileCase::Embedded::builtin_srgb, true, false},
        ProfileCase{"ConvertWithoutProfile", true, nullptr, ProfileCase::Embedded::none, false, true},
        ProfileCase{"KeepWithProfile", false, "AdobeCompat-v4.icc", ProfileCase::Embedded::source, false, false},
        ProfileCase{"KeepWithoutProfile", false, nullptr, ProfileCase::Embedded::none, false, false},
        // An sRGB source still goes through the transform and gets the
        // built-in profile instead of its own.
        ProfileCase{"ConvertFromSrgbProfile", true, "sRGB-v4.icc", ProfileCase::Embedded::builtin_srgb, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JpegExportTest, ConvertedPixelsDifferFromThePlainOnesForAWideGamutProfile) {
    // Guards the tolerance above: with ProPhoto primaries the transform moves
    // the colours far more than the JPEG's own error.
    TiffOptions options;
    options.width = 96;
    options.height = 64;
    options.icc_profile = icc("ProPhoto-v4.icc");
    const std::string tiff = make(options);
    write_jpeg_from_tiff(tiff, dir_ / "out.jpg", 96, true);
    const Image out = read_jpeg(dir_ / "out.jpg");
    EXPECT_LT(error_after_jpeg(out, tificc_reference(dir_, tiff)), kJpegTolerance);
    EXPECT_GT(error_after_jpeg(out, plain_pattern(options)), 5 * kJpegTolerance);
}

TEST_F(JpegExportTest, AGreyProfileIsNotEmbeddedInTheRgbJpeg) {
    // Without conversion the JPEG holds plain RGB, which a grey profile
    // does not describe; an RGB profile on a grey page is kept as it is.
    for (const char* profile : {"sGrey-v4.icc", "AdobeCompat-v4.icc"}) {
        SCOPED_TRACE(profile);
        TiffOptions options;
        options.color = Color::grey;
        options.metadata = false;
        options.icc_profile = icc(profile);
        const std::string tiff = make(options);
        write_jpeg_from_tiff(tiff, dir_ / "out.jpg", 96, false);
        const Image out = read_jpeg(dir_ / "out.jpg");
        EXPECT_EQ(out.icc, std::string(profile) == "sGrey-v4.icc" ? "" : platform::read_file(icc(profile)));
        EXPECT_LT(error_after_jpeg(out, plain_pattern(options)), kJpegTolerance);
    }
}

// ---- pixel layouts ---------------------------------------------------------

struct LayoutCase {
    const char* name;
    Color color;
    int bits;
    Compression compression;
    bool tiled = false;
    const char* profile = nullptr;  // converted against tificc when set, else plain
};

class LayoutCases : public JpegExportTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(LayoutCases, PageZeroBecomesEightBitRgb) {
    const LayoutCase& c = GetParam();
    TiffOptions options;
    options.width = 150;  // not a multiple of the tile size or of 16
    options.height = 101;
    options.color = c.color;
    options.bits = c.bits;
    options.compression = c.compression;
    options.tiled = c.tiled;
    options.metadata = false;
    if (c.profile) options.icc_profile = icc(c.profile);
    const std::string tiff = make(options);

    write_jpeg_from_tiff(tiff, dir_ / "out.jpg", 96, c.profile != nullptr);

    const Image out = read_jpeg(dir_ / "out.jpg");
    ASSERT_EQ(out.components, 3);
    ASSERT_EQ(out.width, options.width);
    ASSERT_EQ(out.height, options.height);
    // JPEG-in-TIFF source pixels already carry one JPEG's error.
    const double tolerance = c.compression == Compression::jpeg ? 3.0 : kJpegTolerance;
    if (c.profile) {
        EXPECT_LT(error_after_jpeg(out, tificc_reference(dir_, tiff)), tolerance);
    } else {
        EXPECT_LT(error_after_jpeg(out, plain_pattern(options)), tolerance);
    }
}

const LayoutCase kLayoutCases[] = {
    {.name = "Rgb8", .color = Color::rgb, .bits = 8, .compression = Compression::none},
    {.name = "Rgb16", .color = Color::rgb, .bits = 16, .compression = Compression::lzw},
    // Alpha is dropped, not composited: the colours stay as stored.
    {.name = "Rgba8AlphaDropped", .color = Color::rgba, .bits = 8, .compression = Compression::none},
    {.name = "Rgba16AlphaDropped", .color = Color::rgba, .bits = 16, .compression = Compression::deflate},
    {.name = "Grey8", .color = Color::grey, .bits = 8, .compression = Compression::none},
    {.name = "Grey16", .color = Color::grey, .bits = 16, .compression = Compression::deflate},
    {.name = "Palette", .color = Color::palette, .bits = 8, .compression = Compression::lzw},
    {.name = "Cmyk8", .color = Color::cmyk, .bits = 8, .compression = Compression::none},
    {.name = "Cmyk16", .color = Color::cmyk, .bits = 16, .compression = Compression::deflate},
    {.name = "JpegCompressedYCbCr", .color = Color::rgb, .bits = 8, .compression = Compression::jpeg},
    {.name = "Tiled8", .color = Color::rgb, .bits = 8, .compression = Compression::none, .tiled = true},
    {.name = "Tiled16Deflate", .color = Color::rgba, .bits = 16, .compression = Compression::deflate, .tiled = true},
    {.name = "ConvertedRgba16", .color = Color::rgba, .bits = 16, .compression = Compression::deflate,
     .profile = "DisplayP3-v4.icc"},
    {.name = "ConvertedTiled8", .color = Color::rgb, .bits = 8, .compression = Compression::none, .tiled = true,
     .profile = "ProPhoto-v4.icc"},
    {.name = "ConvertedGrey8", .color = Color::grey, .bits = 8, .compression = Compression::none,
     .profile = "sGrey-v4.icc"},
    {.name = "ConvertedGrey16Tiled", .color = Color::grey, .bits = 16, .compression = Compression::lzw, .tiled = true,
     .profile = "sGrey-v4.icc"},
};

INSTANTIATE_TEST_SUITE_P(Table, LayoutCases, ::testing::ValuesIn(kLayoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Overwrites the value of a SHORT or LONG entry of IFD0 in a little-endian
// classic TIFF.
void patch_ifd0(const std::string& path, std::uint16_t tag, std::uint32_t value) {
    std::string bytes = platform::read_file(path);
    ASSERT_EQ(bytes.substr(0, 2), "II");
    auto u16 = [&](std::size_t at) {
        return std::uint16_t(std::uint8_t(bytes[at]) | std::uint8_t(bytes[at + 1]) << 8);
    };
    auto u32 = [&](std::size_t at) { return std::uint32_t(u16(at)) | std::uint32_t(u16(at + 2)) << 16; };
    const std::size_t ifd = u32(4);
    const std::uint16_t count = u16(ifd);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = ifd + 2 + 12 * i;
        if (u16(entry) != tag) continue;
        const int size = u16(entry + 2) == TIFF_SHORT ? 2 : 4;
        for (int b = 0; b < size; ++b) bytes[entry + 8 + b] = static_cast<char>((value >> (8 * b)) & 0xFF);
        platform::write_file(path, bytes);
        return;
    }
    FAIL() << "tag " << tag << " not in IFD0";
}

// Layouts the fixture maker does not write, made here with libtiff: each
// sample is value(x, y, channel) at `bits` bits.
struct HandMade {
    std::uint32_t width = 64, height = 40;
    int samples = 3;
    int bits = 8;
    std::uint16_t photometric = PHOTOMETRIC_RGB;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    std::uint16_t compression = COMPRESSION_NONE;
    std::uint32_t rows_per_strip = 8;
    std::uint16_t predictor = PREDICTOR_NONE;
    ByteOrder byte_order = ByteOrder::little_endian;
    std::uint32_t tile_width = 0, tile_height = 0;  // 0: strips
    // A tile width that libtiff refuses to write (not a multiple of 16): the
    // tiles are laid out for it, written raw under `tile_width`, and the
    // width is patched in afterwards. Uncompressed only.
    std::uint32_t patched_tile_width = 0;
    bool alpha = false;                   // the last sample is an extra (alpha) sample
    std::vector<std::uint16_t> colormap;  // palette: red, then green, then blue
    std::optional<std::string> icc;       // the profile's file
    std::function<std::uint32_t(std::uint32_t, std::uint32_t, int)> value;
};

// Packs value(x, y, channel) for `count` pixels from x0 into `out` (zeroed
// before), `per_pixel` samples each.
void pack_row(const HandMade& m, std::uint32_t x0, std::uint32_t count, std::uint32_t y, int per_pixel, int plane,
              std::uint8_t* out) {
    for (std::uint32_t i = 0; i < count; ++i) {
        for (int s = 0; s < per_pixel; ++s) {
            const std::uint32_t v =
                x0 + i < m.width && y < m.height ? m.value(x0 + i, y, per_pixel > 1 ? s : plane) : 0;
            const std::size_t index = std::size_t{i} * per_pixel + s;
            if (m.bits == 16) {
                const auto v16 = static_cast<std::uint16_t>(v);
                std::memcpy(&out[index * 2], &v16, 2);
            } else if (m.bits == 8) {
                out[index] = static_cast<std::uint8_t>(v);
            } else {
                const std::size_t bit = index * m.bits;
                out[bit / 8] |= static_cast<std::uint8_t>(v << (8 - m.bits - bit % 8));
            }
        }
    }
}

void write_hand_made(const std::string& path, const HandMade& m) {
    {
        TiffFile file = TiffFile::open_write(path, m.byte_order);
        TIFF* tif = file.get();
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, m.width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, m.height);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, m.samples);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, m.bits);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, m.photometric);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, m.planar);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, m.compression);
        if (m.predictor != PREDICTOR_NONE) TIFFSetField(tif, TIFFTAG_PREDICTOR, m.predictor);
        if (m.alpha) {
            const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
            TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
        }
        if (!m.colormap.empty()) {
            const std::size_t n = m.colormap.size() / 3;
            TIFFSetField(tif, TIFFTAG_COLORMAP, m.colormap.data(), m.colormap.data() + n, m.colormap.data() + 2 * n);
        }
        if (m.icc) {
            const std::string profile = platform::read_file(*m.icc);
            TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(profile.size()), profile.data());
        }
        const int planes = m.planar == PLANARCONFIG_SEPARATE ? m.samples : 1;
        const int per_pixel = m.planar == PLANARCONFIG_SEPARATE ? 1 : m.samples;
        if (m.tile_width == 0) {
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, m.rows_per_strip);
            std::vector<std::uint8_t> row(TIFFScanlineSize(tif));
            for (int plane = 0; plane < planes; ++plane) {
                for (std::uint32_t y = 0; y < m.height; ++y) {
                    std::fill(row.begin(), row.end(), 0);
                    pack_row(m, 0, m.width, y, per_pixel, plane, row.data());
                    if (TIFFWriteScanline(tif, row.data(), y, static_cast<std::uint16_t>(plane)) < 0)
                        file.fail("test write");
                }
            }
        } else {
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, m.tile_width);
            TIFFSetField(tif, TIFFTAG_TILELENGTH, m.tile_height);
            const std::uint32_t laid_out = m.patched_tile_width ? m.patched_tile_width : m.tile_width;
            const std::size_t row_bytes = (std::size_t{laid_out} * per_pixel * m.bits + 7) / 8;
            std::vector<std::uint8_t> tile(row_bytes * m.tile_height);
            const std::uint32_t across = (m.width + laid_out - 1) / laid_out;
            const std::uint32_t down = (m.height + m.tile_height - 1) / m.tile_height;
            std::uint32_t index = 0;
            for (int plane = 0; plane < planes; ++plane) {
                for (std::uint32_t ty = 0; ty < down; ++ty) {
                    for (std::uint32_t tx = 0; tx < across; ++tx, ++index) {
                        std::fill(tile.begin(), tile.end(), 0);
                        for (std::uint32_t r = 0; r < m.tile_height; ++r) {
                            pack_row(m, tx * laid_out, laid_out, ty * m.tile_height + r, per_pixel, plane,
                                     tile.data() + r * row_bytes);
                        }
                        const tmsize_t size = static_cast<tmsize_t>(tile.size());
                        const tmsize_t written = m.patched_tile_width
                                                     ? TIFFWriteRawTile(tif, index, tile.data(), size)
                                                     : TIFFWriteEncodedTile(tif, index, tile.data(), size);
                        if (written < 0) file.fail("test write");
                    }
                }
            }
        }
        file.close();
    }
    if (m.patched_tile_width) patch_ifd0(path, TIFFTAG_TILEWIDTH, m.patched_tile_width);
}

struct HandMadeCase {
    std::string name;
    HandMade tiff;
    Expected expected;
};

std::uint32_t ramp(std::uint32_t x, std::uint32_t y, int c, int bits) {
    const std::uint32_t max = (1u << bits) - 1;
    return ((x * 7 + y * 3 + static_cast<std::uint32_t>(c) * 40) * max / 400) % (max + 1);
}

// The colour of index i in palette_page's map.
std::array<int, 3> palette_colour(std::uint32_t i) {
    return {static_cast<int>(i), static_cast<int>(255 - i), static_cast<int>(i * 7 % 256)};
}

// An 8-bit palette page, with an alpha sample after the index if asked.
HandMade palette_page(bool alpha) {
    HandMade m;
    m.samples = alpha ? 2 : 1;
    m.alpha = alpha;
    m.photometric = PHOTOMETRIC_PALETTE;
    m.colormap.resize(3 * 256);
    for (std::uint32_t i = 0; i < 256; ++i) {
        const auto colour = palette_colour(i);
        for (int c = 0; c < 3; ++c) m.colormap[c * 256 + i] = static_cast<std::uint16_t>(colour[c] * 257);
    }
    m.value = [](std::uint32_t x, std::uint32_t y, int c) {
        return c == 0 ? ramp(x, y, 0, 8) : (x * 13 + y * 5 + 90) % 256;
    };
    return m;
}

std::vector<HandMadeCase> hand_made_cases() {
    std::vector<HandMadeCase> cases;
    {
        HandMade m;
        m.bits = 16;
        m.planar = PLANARCONFIG_SEPARATE;
        m.compression = COMPRESSION_ADOBE_DEFLATE;
        m.value = [](std::uint32_t x, std::uint32_t y, int c) { return ramp(x, y, c, 16); };
        cases.push_back({"PlanarSeparate16", m, [](std::uint32_t x, std::uint32_t y) {
                             return std::array<int, 3>{to8(ramp(x, y, 0, 16), 16), to8(ramp(x, y, 1, 16), 16),
                                                       to8(ramp(x, y, 2, 16), 16)};
                         }});
    }
    {
        HandMade m;
        m.samples = 1;
        m.photometric = PHOTOMETRIC_MINISWHITE;
        m.value = [](std::uint32_t x, std::uint32_t y, int) { return ramp(x, y, 0, 8); };
        cases.push_back({"MinIsWhite8", m, [](std::uint32_t x, std::uint32_t y) {
                             const int g = 255 - static_cast<int>(ramp(x, y, 0, 8));
                             return std::array<int, 3>{g, g, g};
                         }});
    }
    {
        // A bilevel scan: wide bands, so that the JPEG's ringing stays small.
        HandMade m;
        m.samples = 1;
        m.bits = 1;
        m.photometric = PHOTOMETRIC_MINISWHITE;
        m.value = [](std::uint32_t x, std::uint32_t, int) { return (x / 16) % 2; };
        cases.push_back({"Bilevel1BitMinIsWhite", m, [](std::uint32_t x, std::uint32_t) {
                             const int g = (x / 16) % 2 ? 0 : 255;
                             return std::array<int, 3>{g, g, g};
                         }});
    }
    {
        // One strip larger than the reader holds at once: read row by row.
        HandMade m;
        m.width = 3000;
        m.height = 1000;
        m.bits = 16;
        m.compression = COMPRESSION_ADOBE_DEFLATE;
        m.rows_per_strip = 1000;
        m.value = [](std::uint32_t x, std::uint32_t y, int c) { return ramp(x / 8, y / 8, c, 16); };
        cases.push_back({"OneHugeStrip", m, [](std::uint32_t x, std::uint32_t y) {
                             return std::array<int, 3>{to8(ramp(x / 8, y / 8, 0, 16), 16),
                                                       to8(ramp(x / 8, y / 8, 1, 16), 16),
                                                       to8(ramp(x / 8, y / 8, 2, 16), 16)};
                         }});
    }
    {
        // The index first, then alpha: only the index picks the colour.
        HandMade m = palette_page(true);
        cases.push_back(
            {"PaletteWithAlpha", m, [](std::uint32_t x, std::uint32_t y) { return palette_colour(ramp(x, y, 0, 8)); }});
    }
    {
        // A bilevel scan in one Deflate strip, which unpacked would be far
        // larger than a band: read row by row.
        HandMade m;
        m.width = 3000;
        m.height = 2000;
        m.samples = 1;
        m.bits = 1;
        m.photometric = PHOTOMETRIC_MINISBLACK;
        m.compression = COMPRESSION_ADOBE_DEFLATE;
        m.rows_per_strip = m.height;
        m.value = [](std::uint32_t x, std::uint32_t y, int) { return (x / 24 + y / 24) % 2; };
        cases.push_back({"BilevelInOneLargeStrip", m, [](std::uint32_t x, std::uint32_t y) {
                             const int g = (x / 24 + y / 24) % 2 ? 255 : 0;
                             return std::array<int, 3>{g, g, g};
                         }});
    }
    {
        // Each plane in one large strip: read row by row, plane by plane.
        HandMade m;
        m.width = 1500;
        m.height = 1000;
        m.bits = 16;
        m.planar = PLANARCONFIG_SEPARATE;
        m.compression = COMPRESSION_ADOBE_DEFLATE;
        m.rows_per_strip = m.height;
        m.value = [](std::uint32_t x, std::uint32_t y, int c) { return ramp(x / 4, y / 4, c, 16); };
        cases.push_back({"SeparatePlanesInOneLargeStrip", m, [](std::uint32_t x, std::uint32_t y) {
                             return std::array<int, 3>{to8(ramp(x / 4, y / 4, 0, 16), 16),
                                                       to8(ramp(x / 4, y / 4, 1, 16), 16),
                                                       to8(ramp(x / 4, y / 4, 2, 16), 16)};
                         }});
    }
    // One large Deflate strip with the horizontal predictor, in either byte
    // order, interleaved and in separate planes.
    for (const bool big_endian : {false, true}) {
        for (const std::uint16_t planar : {PLANARCONFIG_CONTIG, PLANARCONFIG_SEPARATE}) {
            HandMade m;
            m.width = 2000;
            m.height = 1200;
            m.samples = 4;
            m.alpha = true;
            m.bits = planar == PLANARCONFIG_CONTIG ? 16 : 8;
            m.planar = planar;
            m.compression = COMPRESSION_ADOBE_DEFLATE;
            m.predictor = PREDICTOR_HORIZONTAL;
            m.byte_order = big_endian ? ByteOrder::big_endian : ByteOrder::little_endian;
            m.rows_per_strip = m.height;
            const int bits = m.bits;
            m.value = [bits](std::uint32_t x, std::uint32_t y, int c) { return ramp(x / 4, y / 4, c, bits); };
            const std::string name = std::string("PredictorInOneLargeStrip") + (big_endian ? "BigEndian" : "") +
                                     (planar == PLANARCONFIG_SEPARATE ? "Separate" : "");
            cases.push_back({name, m, [bits](std::uint32_t x, std::uint32_t y) {
                                 return std::array<int, 3>{to8(ramp(x / 4, y / 4, 0, bits), bits),
                                                           to8(ramp(x / 4, y / 4, 1, bits), bits),
                                                           to8(ramp(x / 4, y / 4, 2, bits), bits)};
                             }});
        }
    }
    {
        // A row of tiles larger than a band: read in parts.
        HandMade m;
        m.width = 6000;
        m.height = 300;
        m.tile_width = m.tile_height = 256;
        m.compression = COMPRESSION_ADOBE_DEFLATE;
        m.value = [](std::uint32_t x, std::uint32_t y, int c) { return ramp(x / 4, y / 4, c, 8); };
        cases.push_back({"WideTileRowsReadInParts", m, [](std::uint32_t x, std::uint32_t y) {
                             return std::array<int, 3>{static_cast<int>(ramp(x / 4, y / 4, 0, 8)),
                                                       static_cast<int>(ramp(x / 4, y / 4, 1, 8)),
                                                       static_cast<int>(ramp(x / 4, y / 4, 2, 8))};
                         }});
    }
    // Tiles of 1, 2 and 4 bits whose width is not a whole number of bytes:
    // the second tile of a row starts inside a byte.
    struct SubByteTiles {
        const char* name;
        int bits;
        std::uint32_t tile_width, width;  // the same number of tiles across as with 16
    };
    for (const SubByteTiles t :
         {SubByteTiles{"Tiled1BitOddTileWidth", 1, 12, 24}, SubByteTiles{"Tiled2BitOddTileWidth", 2, 10, 20},
          SubByteTiles{"Tiled4BitOddTileWidth", 4, 11, 22}}) {
        HandMade m;
        m.width = t.width;
        m.height = 40;
        m.samples = 1;
        m.bits = t.bits;
        m.photometric = PHOTOMETRIC_MINISBLACK;
        m.tile_width = m.tile_height = 16;
        m.patched_tile_width = t.tile_width;
        const int bits = t.bits;
        const auto level = [bits](std::uint32_t x, std::uint32_t y) { return (x / 2 + y / 3) % (1u << bits); };
        m.value = [level](std::uint32_t x, std::uint32_t y, int) { return level(x, y); };
        cases.push_back({t.name, m, [level, bits](std::uint32_t x, std::uint32_t y) {
                             const int g = static_cast<int>(level(x, y) * 255 / ((1u << bits) - 1));
                             return std::array<int, 3>{g, g, g};
                         }});
    }
    return cases;
}

TEST_F(JpegExportTest, HandMadeLayoutsBecomeEightBitRgb) {
    for (const HandMadeCase& c : hand_made_cases()) {
        SCOPED_TRACE(c.name);
        const std::string tiff = dir_ / (std::string(c.name) + ".tif");
        write_hand_made(tiff, c.tiff);
        const std::string jpeg = dir_ / (std::string(c.name) + ".jpg");
        write_jpeg_from_tiff(tiff, jpeg, 96, false);
        const Image out = read_jpeg(jpeg);
        ASSERT_EQ(out.components, 3);
        ASSERT_EQ(out.width, c.tiff.width);
        ASSERT_EQ(out.height, c.tiff.height);
        EXPECT_LT(error_after_jpeg(out, c.expected), kJpegTolerance);
    }
}

TEST_F(JpegExportTest, APaletteWithAlphaConvertsAsTheSamePaletteWithout) {
    // Through the transform, too, the alpha sample plays no part.
    std::vector<Image> outs;
    for (const bool alpha : {false, true}) {
        HandMade m = palette_page(alpha);
        m.icc = icc("ProPhoto-v4.icc");
        const std::string tiff = dir_ / (alpha ? "alpha.tif" : "plain.tif");
        write_hand_made(tiff, m);
        write_jpeg_from_tiff(tiff, tiff + ".jpg", 96, true);
        outs.push_back(read_jpeg(tiff + ".jpg"));
    }
    ASSERT_EQ(outs[1].width, outs[0].width);
    EXPECT_EQ(outs[1].pixels, outs[0].pixels);
    EXPECT_EQ(without_date(outs[1].icc), without_date(outs[0].icc));  // built a second apart, perhaps
}

// ---- pages, files and the metadata copy -----------------------------------

TEST_F(JpegExportTest, OnlyPageZeroIsExported) {
    TiffOptions options;
    options.width = 120;
    options.height = 80;
    options.extra_pages = 2;  // after the thumbnail: three pages unlike page 0
    const std::string tiff = make(options);
    write_jpeg_from_tiff(tiff, dir_ / "out.jpg", 96, false);
    const Image out = read_jpeg(dir_ / "out.jpg");
    ASSERT_EQ(out.width, options.width);
    ASSERT_EQ(out.height, options.height);
    EXPECT_LT(error_after_jpeg(out, plain_pattern(options)), kJpegTolerance);
}

TEST_F(JpegExportTest, AnExistingJpegIsReplacedAndNoTemporaryFileStays) {
    TiffOptions options;
    options.metadata = false;
    const std::string tiff = make(options);
    const std::string jpeg = dir_ / "in.jpg";
    platform::write_file(jpeg, "an older export that is not even a JPEG");
    write_jpeg_from_tiff(tiff, jpeg, 96, true);
    EXPECT_EQ(read_jpeg(jpeg).width, options.width);
    EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"in.jpg", "in.tif"}));
}

TEST_F(JpegExportTest, QualityOutsideOneToHundredIsClampedByTheEncoder) {
    TiffOptions options;
    options.metadata = false;
    const std::string tiff = make(options);
    auto bytes_at = [&](int quality) {
        const std::string jpeg = dir_ / ("q" + std::to_string(quality) + ".jpg");
        write_jpeg_from_tiff(tiff, jpeg, quality, false);
        return platform::read_file(jpeg);
    };
    EXPECT_EQ(bytes_at(150), bytes_at(100));
    EXPECT_EQ(bytes_at(-3), bytes_at(1));
    EXPECT_NE(bytes_at(100), bytes_at(1));
}

std::string exiftool_value(const std::string& file, const std::string& tag) {
    const auto run = platform::run_captured({kExifTool, "-s3", "-" + tag, file}, std::chrono::seconds(60));
    std::string out = run.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

TEST_F(JpegExportTest, MetadataIsCopiedWithoutTheTiffsProfile) {
    for (const bool convert : {true, false}) {
        SCOPED_TRACE(convert ? "converted" : "not converted");
        TiffOptions options;
        options.icc_profile = icc("ProPhoto-v4.icc");
        const std::string tiff = make(options, convert ? "-dash.tif" : "plain.tif");
        const std::string jpeg = dir_ / (convert ? "-dash.jpg" : "plain.jpg");
        core::settings().CONVERT_TO_SRGB = convert;

        converti_tiff_jpeg(tiff, jpeg, kExifTool);

        EXPECT_EQ(exiftool_value(jpeg, "EXIF:Artist"), test::kArtist);
        EXPECT_EQ(exiftool_value(jpeg, "EXIF:Make"), test::kMake);
        EXPECT_EQ(exiftool_value(jpeg, "EXIF:DateTimeOriginal"), test::kDateTimeOriginal);
        EXPECT_EQ(exiftool_value(jpeg, "IPTC:Caption-Abstract"), test::kIptcCaption);
        EXPECT_EQ(exiftool_value(jpeg, "XMP:Title"), test::kXmpTitle);
        EXPECT_EQ(without_date(read_jpeg(jpeg).icc),
                  without_date(convert ? builtin_srgb() : platform::read_file(icc("ProPhoto-v4.icc"))));
        // The command as the log shows it; paths that begin with "-" reach
        // ExifTool as paths, not options.
        const std::string command = std::string("ExifTool: ") + kExifTool +
                                    " -overwrite_original -tagsFromFile " + path_argument(tiff) +
                                    " --icc_profile:all " + path_argument(jpeg);
        EXPECT_EQ(count_entries("INFO", command), 1);
    }
}

TEST_F(JpegExportTest, ExifToolsTemporaryFileLeftByAKilledRunDoesNotBlockTheMetadataCopy) {
    const std::string tiff = make(TiffOptions{});
    const std::string jpeg = dir_ / "out.jpg";
    platform::write_file(jpeg + "_exiftool_tmp", "half a JPEG");
    converti_tiff_jpeg(tiff, jpeg, kExifTool);
    EXPECT_EQ(exiftool_value(jpeg, "EXIF:Artist"), test::kArtist);
    EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"in.tif", "out.jpg"}));
    EXPECT_EQ(count_entries("WARNING", "Removed " + jpeg + "_exiftool_tmp, left by an interrupted ExifTool run"), 1);
}

TEST_F(JpegExportTest, AFailedMetadataCopyKeepsTheJpeg) {
    TiffOptions options;
    options.metadata = false;
    const std::string tiff = make(options);
    const std::string jpeg = dir_ / "out.jpg";
    // An ExifTool that exits with 1.
    EXPECT_THROW(converti_tiff_jpeg(tiff, jpeg, test::fixture_program("failing_tool")), ExifToolExitError);
    EXPECT_EQ(read_jpeg(jpeg).width, options.width);
}

// The metadata copy has ExifTool follow the saved TIFF's chain of pages,
// which round a loop in a BigTIFF runs until its time limit: such a chain
// is refused before any JPEG is written or ExifTool started.
TEST_F(JpegExportTest, AChainOfPagesThatLoopsOrLeavesTheFileIsRefusedBeforeExifToolSeesIt) {
    TiffOptions options;
    options.metadata = false;
    const std::string written = make(options, "written.tif");
    const std::string tiff = dir_ / "in.tif";
    const std::string jpeg = dir_ / "in.jpg";
    struct Case {
        const char* name;
        bool big_tiff;
        int page;  // whose link is changed
        bool outside;
    };
    const Case cases[] = {
        {"page 0 leads to itself", false, 0, false},
        {"BigTIFF: page 0 leads to itself", true, 0, false},
        {"BigTIFF: page 1 leads back to page 0", true, 1, false},
        {"BigTIFF: page 1 leads beyond the end", true, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.big_tiff) {
            const auto copied = platform::run_captured({QUENWICK_TIFFCP, "-8", written, tiff}, std::chrono::seconds(60));
            ASSERT_EQ(copied.exit_code, 0);
        } else {
            platform::copy_file(written, tiff, platform::CopyMode::content_only);
        }
        test::PageChain chain(tiff);
        chain.link(c.page, c.outside ? std::uint64_t{1} << 40 : chain.directory(0));
        try {
            converti_tiff_jpeg(tiff, jpeg, kExifTool);
            ADD_FAILURE() << "no error raised";
        } catch (const TiffError& e) {
            const std::string page = c.outside ? std::to_string(c.page + 1) : std::to_string(c.page);
            EXPECT_THAT(e.what(), HasSubstr("page " + page + " of '" + tiff + "' is damaged: "));
            EXPECT_THAT(e.what(), HasSubstr(c.outside ? "lies outside the file" : "so the chain of pages loops"));
        }
        EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"in.tif", "written.tif"}));
    }
    for (const LogEntry& e : log_entries()) EXPECT_EQ(e.message.rfind("ExifTool", 0), std::string::npos) << e;
}

// ---- bad input ---------------------------------------------------------------

struct BadInput {
    const char* name;
    std::function<void(const std::string& tiff)> spoil;
    const char* kind;
    // ExifTool's rewrite puts the directory before the pixel data, so that
    // cutting the file short leaves a readable directory.
    bool metadata = false;
};

TEST_F(JpegExportTest, BadInputRaisesAndLeavesAnEarlierJpegAlone) {
    const std::vector<BadInput> cases = {
        {"truncated", [](const std::string& tiff) {
             const std::string bytes = platform::read_file(tiff);
             platform::write_file(tiff, bytes.substr(0, bytes.size() / 2));
         }, "TiffError"},
        {"pixel data cut short", [](const std::string& tiff) {
             const std::string bytes = platform::read_file(tiff);
             platform::write_file(tiff, bytes.substr(0, bytes.size() * 6 / 10));
         }, "TiffError", true},
        {"corrupt compressed data", [](const std::string& tiff) {
             std::string bytes = platform::read_file(tiff);
             for (std::size_t i = bytes.size() / 4; i < bytes.size() / 2; ++i) bytes[i] = static_cast<char>(i * 131);
             platform::write_file(tiff, bytes);
         }, "TiffError"},
        {"size far beyond the data", [](const std::string& tiff) {
             patch_ifd0(tiff, TIFFTAG_IMAGEWIDTH, 60000);
             patch_ifd0(tiff, TIFFTAG_IMAGELENGTH, 60000);
         }, "TiffError"},
        {"too large for JPEG", [](const std::string& tiff) { patch_ifd0(tiff, TIFFTAG_IMAGEWIDTH, 65535); },
         "JpegError"},
        {"unknown compression", [](const std::string& tiff) { patch_ifd0(tiff, TIFFTAG_COMPRESSION, 40000); },
         "TiffError"},
        {"not a TIFF", [](const std::string& tiff) { platform::write_file(tiff, "GIF89a not a TIFF at all"); },
         "TiffError"},
        {"unreadable ICC profile", [](const std::string&) {}, "ColorError"},
        {"profile of the wrong colour space", [](const std::string&) {}, "ColorError"},
    };
    const std::string bogus_icc = dir_ / "bogus.icc";
    platform::write_file(bogus_icc, std::string(300, '\x17'));
    for (const BadInput& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        TiffOptions options;
        options.width = 1500;  // a dozen bands, read by several workers
        options.height = 1200;
        options.bits = 16;
        options.compression = Compression::deflate;
        options.metadata = c.metadata;
        options.icc_profile = icc("AdobeCompat-v4.icc");
        if (std::string(c.name) == "unreadable ICC profile") options.icc_profile = bogus_icc;
        if (std::string(c.name) == "profile of the wrong colour space") options.icc_profile = icc("sGrey-v4.icc");
        const std::string tiff = folder / "in.tif";
        test::make_tiff(tiff, options);
        c.spoil(tiff);
        const std::string jpeg = folder / "in.jpg";
        platform::write_file(jpeg, "earlier export");

        try {
            write_jpeg_from_tiff(tiff, jpeg, 96, true);
            ADD_FAILURE() << "no error raised";
        } catch (const platform::Error& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            EXPECT_STRNE(e.what(), "");
        }
        EXPECT_EQ(platform::read_file(jpeg), "earlier export");
        EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"in.jpg", "in.tif"}));
    }
}

TEST_F(JpegExportTest, OldStyleJpegIsRefusedUnderItsOwnName) {
    TiffOptions options;
    options.compression = Compression::jpeg;
    options.metadata = false;
    const std::string tiff = make(options);
    patch_ifd0(tiff, TIFFTAG_COMPRESSION, COMPRESSION_OJPEG);
    try {
        write_jpeg_from_tiff(tiff, dir_ / "out.jpg", 96, false);
        ADD_FAILURE() << "no error raised";
    } catch (const TiffError& e) {
        EXPECT_THAT(e.what(), HasSubstr("old-style JPEG compression"));
        EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("without JPEG compression")));
    }
    EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"in.tif"}));
}

// A 1-bit page in one strip whose header claims 16000 x 8000 pixels over
// a few bytes of data: `strip_bytes` of PackBits, or none at all.
std::string few_bytes_claiming_a_huge_page(const TempDir& dir, const std::string& name, std::uint32_t strip_bytes) {
    const std::string path = dir / name;
    {
        TiffFile file = TiffFile::open_write(path, ByteOrder::little_endian);
        TIFF* tif = file.get();
        test::set_page_fields(tif, {.width = 16000, .height = 8000, .bits = 1, .photometric = PHOTOMETRIC_MINISWHITE,
                                    .compression = COMPRESSION_PACKBITS});
        const std::string data(strip_bytes, '\x80');  // PackBits no-ops
        if (TIFFWriteRawStrip(tif, 0, const_cast<char*>(data.data()), static_cast<tmsize_t>(data.size())) < 0) {
            file.fail("test write");
        }
        file.close();
    }
    return path;
}

TEST_F(JpegExportTest, AFewBytesClaimingAHugeBilevelPageFailCleanly) {
    // The memory such a file takes is a figure of the benchmark; here it
    // must fail as a TiffError and leave nothing behind.
    for (const std::uint32_t bytes : {8u, 1u}) {
        SCOPED_TRACE(bytes);
        TempDir folder;
        const std::string tiff = few_bytes_claiming_a_huge_page(folder, "in.tif", bytes);
        EXPECT_LT(platform::status(tiff).size, 200u);
        EXPECT_THROW(write_jpeg_from_tiff(tiff, folder / "in.jpg", 96, true), TiffError);
        EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"in.tif"}));
    }
}

// A band holds whole rows, so a header that claims thousands of samples a
// pixel makes a single row cost gigabytes: the page is refused before any
// band is planned, whatever the data behind it (4 KB here).
TEST_F(JpegExportTest, APageWhoseSingleRowExceedsABandIsRefused) {
    struct Case {
        const char* name;
        bool tiled;
        std::uint32_t samples;  // with tiles of 64 x 64, small enough to pass the tile check
    };
    for (const Case& c : {Case{"strips", false, 62977}, Case{"tiles", true, 1500}}) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        TiffOptions options;
        options.color = Color::grey;
        options.bits = 16;
        options.width = 64;
        options.height = 32;
        options.tiled = c.tiled;
        options.metadata = false;
        options.thumbnail_page = false;
        const std::string tiff = folder / "in.tif";
        test::make_tiff(tiff, options);
        patch_ifd0(tiff, TIFFTAG_SAMPLESPERPIXEL, c.samples);
        patch_ifd0(tiff, TIFFTAG_IMAGEWIDTH, 65000);
        try {
            write_jpeg_from_tiff(tiff, folder / "in.jpg", 96, false);
            ADD_FAILURE() << "no error raised";
        } catch (const TiffError& e) {
            EXPECT_THAT(e.what(), HasSubstr(tiff));
            EXPECT_THAT(e.what(), HasSubstr("rows too large to read"));
        }
        EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"in.tif"}));
    }
}

// Planes stored apart in strips too large for a band are read row by row:
// through libtiff, one handle a plane, each with its own copy of the strip
// table of all planes, or, for Deflate, one stream a plane. A small page
// said to have 37121 of them (the fuzzer's find) would take 44 GB of such
// tables, or 1.8 GB of streams; it is refused before any is opened.
TEST_F(JpegExportTest, TooManySeparatePlanesToReadRowByRowAreRefused) {
    const struct {
        Compression compression;
        Color color;
        const char* held;
    } cases[] = {{Compression::jpeg, Color::grey, "their handles would hold"},
                 {Compression::lzw, Color::palette, "their LZW streams would hold"},
                 {Compression::deflate, Color::palette, "their Deflate streams would hold"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held);
        TempDir folder;
        TiffOptions options;
        options.color = c.color;
        options.compression = c.compression;
        options.width = 24;
        options.height = 20;
        options.metadata = false;
        options.thumbnail_page = false;
        const std::string tiff = folder / "in.tif";
        test::make_tiff(tiff, options);
        patch_ifd0(tiff, TIFFTAG_SAMPLESPERPIXEL, 37121);
        patch_ifd0(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE);
        try {
            write_jpeg_from_tiff(tiff, folder / "in.jpg", 96, false);
            ADD_FAILURE() << "no error raised";
        } catch (const TiffError& e) {
            EXPECT_THAT(e.what(), HasSubstr(tiff));
            EXPECT_THAT(e.what(), HasSubstr("37121 planes stored apart, too many to read row by row"));
            EXPECT_THAT(e.what(), HasSubstr(c.held));
        }
        EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"in.tif"}));
    }
}

TEST_F(JpegExportTest, TemporaryFilesOfThisJpegLeftByAKilledRunAreRemoved) {
    TiffOptions options;
    options.metadata = false;
    const std::string tiff = make(options);
    const std::string jpeg = dir_ / "out.jpg";
    const std::vector<std::string> leftovers = {"out.jpg.Quenwick-0123456789abcdef.tmp",
                                                "out.jpg.Quenwick-fedcba9876543210.tmp"};
    // Near misses, and other files' temporaries, stay.
    std::vector<std::string> others = {
        "out.jpg.Quenwick-0123456789abcde.tmp",   "out.jpg.Quenwick-0123456789abcdef0.tmp",
        "out.jpg.Quenwick-0123456789abcdeg.tmp",  "out.jpg.Quenwick-0123456789abcdef.tmp2",
        "xout.jpg.Quenwick-0123456789abcdef.tmp", "in.jpg.Quenwick-0123456789abcdef.tmp",
    };
#ifndef _WIN32
    // Windows' names ignore case: these would be the leftovers themselves.
    others.insert(others.end(), {"out.jpg.Quenwick-0123456789ABCDEF.tmp", "out.jpg.quenwick-0123456789abcdef.tmp"});
#endif
    for (const std::string& name : leftovers) platform::write_file(dir_ / name, "half a JPEG");
    for (const std::string& name : others) platform::write_file(dir_ / name, "someone else's");
    platform::create_directories(dir_ / "out.jpg.Quenwick-00000000aaaaaaaa.tmp");  // a folder is not ours

    write_jpeg_from_tiff(tiff, jpeg, 96, false);

    std::vector<std::string> expected = others;
    expected.insert(expected.end(), {"in.tif", "out.jpg", "out.jpg.Quenwick-00000000aaaaaaaa.tmp"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir_.path()), expected);
    EXPECT_EQ(read_jpeg(jpeg).width, options.width);
    for (const std::string& name : leftovers) {
        EXPECT_EQ(count_entries("WARNING", "Removed " + (dir_ / name) + ", left by an interrupted JPEG export"), 1);
    }
}

TEST_F(JpegExportTest, AColourErrorNamesTheLineThatRaisedIt) {
    PageLayout layout;
    layout.width = layout.height = 1;
    try {
        SrgbTransform transform(std::string(300, '\x17'), layout);
        ADD_FAILURE() << "no error raised";
    } catch (const ColorError& e) {
        EXPECT_THAT(e.where().function_name(), HasSubstr("SrgbTransform::SrgbTransform"));
        EXPECT_THAT(e.where().file_name(), HasSubstr("pixel_convert.cpp"));
        EXPECT_THAT(e.what(), HasSubstr("the TIFF's ICC profile cannot be read"));
    }
}

// A strip too large for a band is read row by row: LZW, PackBits,
// uncompressed and Deflate data are decoded here in pieces rather than held
// whole by libtiff. The JPEG must be the one made from the same page cut
// into small strips, which libtiff decodes itself, in either byte order,
// with or without the predictor, with the planes together or apart.
TEST_F(JpegExportTest, APageInStripsTooLargeForABandGivesTheSameJpegAsInSmallStrips) {
    struct Case {
        const char* name;
        std::uint16_t compression;
        std::uint16_t predictor = PREDICTOR_NONE;
        ByteOrder order = ByteOrder::little_endian;
        std::uint16_t planar = PLANARCONFIG_CONTIG;
        int bits = 16;
        std::uint32_t strips = 1;
    };
    const Case cases[] = {
        {"LZW", COMPRESSION_LZW},
        {"LZW with the predictor", COMPRESSION_LZW, PREDICTOR_HORIZONTAL},
        {"LZW, big-endian, with the predictor", COMPRESSION_LZW, PREDICTOR_HORIZONTAL, ByteOrder::big_endian},
        {"LZW, big-endian", COMPRESSION_LZW, PREDICTOR_NONE, ByteOrder::big_endian},
        {"LZW, planes apart, 8-bit", COMPRESSION_LZW, PREDICTOR_HORIZONTAL, ByteOrder::little_endian,
         PLANARCONFIG_SEPARATE, 8},
        {"PackBits", COMPRESSION_PACKBITS},
        {"PackBits, big-endian", COMPRESSION_PACKBITS, PREDICTOR_NONE, ByteOrder::big_endian},
        // libtiff cuts a single uncompressed strip into small ones itself.
        {"uncompressed, two strips", COMPRESSION_NONE, PREDICTOR_NONE, ByteOrder::big_endian, PLANARCONFIG_CONTIG, 16,
         2},
        {"Deflate", COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandMade m;
        m.width = 1500;
        m.height = (c.planar == PLANARCONFIG_SEPARATE ? 3000 : 1000) * c.strips;  // 13.5 MB a strip
        m.bits = c.bits;
        m.compression = c.compression;
        m.predictor = c.predictor;
        m.byte_order = c.order;
        m.planar = c.planar;
        const std::uint32_t max = (1u << c.bits) - 1;
        m.value = [max](std::uint32_t x, std::uint32_t y, int ch) {
            // Smooth with some noise, so that every codec has work to do.
            return ((x * 37 + y * 11 + ch * 5000) + (x * y * 2654435761u >> 27)) % (max + 1);
        };
        m.rows_per_strip = 16;
        const std::string small = dir_ / "small.tif";
        write_hand_made(small, m);
        m.rows_per_strip = m.height / c.strips;
        const std::string large = dir_ / "large.tif";
        write_hand_made(large, m);
        write_jpeg_from_tiff(small, dir_ / "small.jpg", 90, false);
        write_jpeg_from_tiff(large, dir_ / "large.jpg", 90, false);
        EXPECT_TRUE(platform::read_file(dir_ / "large.jpg") == platform::read_file(dir_ / "small.jpg"));
        EXPECT_EQ(read_jpeg(dir_ / "large.jpg").width, m.width);
    }
}

// Tiles larger than a band (24 MiB each here) are decoded by libtiff only
// as far as each band needs, not refused: the JPEG is the one made from the
// same page in small tiles.
TEST_F(JpegExportTest, TilesLargerThanABandGiveTheSameJpegAsSmallTiles) {
    for (std::uint16_t compression : {COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE}) {
        SCOPED_TRACE(compression);
        HandMade m;
        m.width = 2100;  // the tiles at the right and the bottom hang over the page
        m.height = 2100;
        m.bits = 16;
        m.compression = compression;
        m.value = [](std::uint32_t x, std::uint32_t y, int ch) { return (x * 29 + y * 17 + ch * 9000) % 65536; };
        m.tile_width = m.tile_height = 256;
        write_hand_made(dir_ / "small.tif", m);
        m.tile_width = m.tile_height = 2048;
        write_hand_made(dir_ / "large.tif", m);
        write_jpeg_from_tiff(dir_ / "small.tif", dir_ / "small.jpg", 90, false);
        write_jpeg_from_tiff(dir_ / "large.tif", dir_ / "large.jpg", 90, false);
        EXPECT_TRUE(platform::read_file(dir_ / "large.jpg") == platform::read_file(dir_ / "small.jpg"));
    }
}

// An LZW strip read in pieces, spoilt: it must fail as decoding does
// elsewhere, with nothing written.
TEST_F(JpegExportTest, ABrokenLargeLzwStripFailsCleanly) {
    HandMade m;
    m.width = 1500;
    m.height = 1000;
    m.bits = 16;
    m.compression = COMPRESSION_LZW;
    m.rows_per_strip = m.height;
    m.value = [](std::uint32_t x, std::uint32_t y, int c) { return (x * 7919u + y * 104729u + c * 31u) % 65536u; };
    const std::string good = dir_ / "good.tif";
    write_hand_made(good, m);
    std::uint64_t offset = 0, count = 0;
    {
        TiffFile file = TiffFile::open_read(good);
        offset = TIFFGetStrileOffset(file.get(), 0);
        count = TIFFGetStrileByteCount(file.get(), 0);
    }
    const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> cases = {
        {"data cut short", [&](const std::string& tiff) { patch_ifd0(tiff, TIFFTAG_STRIPBYTECOUNTS, count / 2); }},
        {"data past the end of the file",
         [&](const std::string& tiff) { patch_ifd0(tiff, TIFFTAG_STRIPBYTECOUNTS, count * 4); }},
        {"codes not yet in the table", [&](const std::string& tiff) {
             std::string bytes = platform::read_file(tiff);
             for (std::uint64_t i = offset + count / 3; i < offset + count / 3 + 64; ++i) bytes[i] = '\xff';
             platform::write_file(tiff, bytes);
         }},
    };
    for (const auto& [name, spoil] : cases) {
        SCOPED_TRACE(name);
        TempDir folder;
        const std::string tiff = folder / "in.tif";
        platform::copy_file(good, tiff, platform::CopyMode::content_only);
        spoil(tiff);
        try {
            write_jpeg_from_tiff(tiff, folder / "in.jpg", 96, false);
            ADD_FAILURE() << "no error raised";
        } catch (const TiffError& e) {
            EXPECT_THAT(e.what(), HasSubstr("cannot decode row"));
        }
        EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"in.tif"}));
    }
}

TEST_F(JpegExportTest, ABrokenLargeDeflateStripFailsCleanly) {
    // One strip too large for a band is inflated here, piece by piece; its
    // data cut short, said to run past the end of the file, or corrupt must
    // fail as decoding does elsewhere.
    HandMade m;
    m.width = 1500;
    m.height = 1000;
    m.bits = 16;
    m.compression = COMPRESSION_ADOBE_DEFLATE;
    m.rows_per_strip = m.height;
    m.value = [](std::uint32_t x, std::uint32_t y, int c) { return (x * 7919u + y * 104729u + c * 31u) % 65536u; };
    const std::string good = dir_ / "good.tif";
    write_hand_made(good, m);
    std::uint64_t offset = 0, count = 0;
    {
        TiffFile file = TiffFile::open_read(good);
        offset = TIFFGetStrileOffset(file.get(), 0);
        count = TIFFGetStrileByteCount(file.get(), 0);
    }
    const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> cases = {
        {"data cut short", [&](const std::string& tiff) { patch_ifd0(tiff, TIFFTAG_STRIPBYTECOUNTS, count / 2); }},
        {"data past the end of the file",
         [&](const std::string& tiff) { patch_ifd0(tiff, TIFFTAG_STRIPBYTECOUNTS, count * 4); }},
        {"corrupt data", [&](const std::string& tiff) {
             std::string bytes = platform::read_file(tiff);
             for (std::uint64_t i = offset + count / 3; i < offset + count / 2; ++i) bytes[i] = static_cast<char>(i * 131);
             platform::write_file(tiff, bytes);
         }},
    };
    for (const auto& [name, spoil] : cases) {
        SCOPED_TRACE(name);
        TempDir folder;
        const std::string tiff = folder / "in.tif";
        platform::copy_file(good, tiff, platform::CopyMode::content_only);
        spoil(tiff);
        try {
            write_jpeg_from_tiff(tiff, folder / "in.jpg", 96, false);
            ADD_FAILURE() << "no error raised";
        } catch (const TiffError& e) {
            EXPECT_THAT(e.what(), HasSubstr("cannot decode row"));
        }
        EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"in.tif"}));
    }
}

TEST_F(JpegExportTest, AJpegThatCannotBeWrittenRaisesTheFileSystemError) {
    TiffOptions options;
    options.metadata = false;
    const std::string tiff = make(options);
    EXPECT_THROW(write_jpeg_from_tiff(tiff, platform::join(dir_ / "no such folder", "out.jpg"), 96, true),
                 platform::FileSystemError);
}

}  // namespace
}  // namespace quenwick::imaging
