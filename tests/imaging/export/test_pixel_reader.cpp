// The page reader, through the pixel export: every layout of page 0 that it
// reads (made by the fixture maker or written by hand), bands of any size
// and the hostile files it must refuse with its own words.
#include "imaging/export/jpeg_pipeline.h"
#include "imaging/export/pixel_reader.h"
#include "imaging/tiff/tiff_io.h"

#include "jpeg_probe.h"
#include "tiff_maker.h"
#include "tiff_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenwick::imaging {
namespace {

using ::testing::HasSubstr;

using PixelReaderTest = JpegExportTest;

using test::HandMade;
using test::patch_ifd0;
using test::write_hand_made;

// The pixel export of `tiff` to `jpeg` is refused, with the TIFF left alone
// in its folder.
std::string expect_export_refused(const std::string& tiff, const std::string& jpeg) {
    return imaging::expect_export_refused([&] { write_jpeg_from_tiff(tiff, jpeg, 96, false); },
                                          platform::parent_path(tiff), {platform::file_name(tiff)});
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

class LayoutCases : public PixelReaderTest, public ::testing::WithParamInterface<LayoutCase> {};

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
            m.byte_order = big_endian ? test::ByteOrder::big_endian : test::ByteOrder::little_endian;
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

TEST_F(PixelReaderTest, HandMadeLayoutsBecomeEightBitRgb) {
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

TEST_F(PixelReaderTest, APaletteWithAlphaConvertsAsTheSamePaletteWithout) {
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

TEST_F(PixelReaderTest, OnlyPageZeroIsExported) {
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

TEST_F(PixelReaderTest, OldStyleJpegIsRefusedUnderItsOwnName) {
    TiffOptions options;
    options.compression = Compression::jpeg;
    options.metadata = false;
    const std::string tiff = make(options);
    patch_ifd0(tiff, TIFFTAG_COMPRESSION, COMPRESSION_OJPEG);
    const std::string message = expect_export_refused(tiff, dir_ / "out.jpg");
    EXPECT_THAT(message, HasSubstr("old-style JPEG compression"));
    EXPECT_THAT(message, ::testing::Not(HasSubstr("without JPEG compression")));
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

TEST_F(PixelReaderTest, AFewBytesClaimingAHugeBilevelPageFailCleanly) {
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
TEST_F(PixelReaderTest, APageWhoseSingleRowExceedsABandIsRefused) {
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
        const std::string message = expect_export_refused(tiff, folder / "in.jpg");
        EXPECT_THAT(message, HasSubstr(tiff));
        EXPECT_THAT(message, HasSubstr("rows too large to read"));
    }
}

// Planes stored apart in strips too large for a band are read row by row:
// through libtiff, one handle a plane, each with its own copy of the strip
// table of all planes, or, for Deflate, one stream a plane. A small page
// said to have 37121 of them (the fuzzer's find) would take 44 GB of such
// tables, or 1.8 GB of streams; it is refused before any is opened.
TEST_F(PixelReaderTest, TooManySeparatePlanesToReadRowByRowAreRefused) {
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
        const std::string message = expect_export_refused(tiff, folder / "in.jpg");
        EXPECT_THAT(message, HasSubstr(tiff));
        EXPECT_THAT(message, HasSubstr("37121 planes stored apart, too many to read row by row"));
        EXPECT_THAT(message, HasSubstr(c.held));
    }
}

// A strip too large for a band is read row by row: LZW, PackBits,
// uncompressed and Deflate data are decoded here in pieces rather than held
// whole by libtiff. The JPEG must be the one made from the same page cut
// into small strips, which libtiff decodes itself, in either byte order,
// with or without the predictor, with the planes together or apart.
TEST_F(PixelReaderTest, APageInStripsTooLargeForABandGivesTheSameJpegAsInSmallStrips) {
    struct Case {
        const char* name;
        std::uint16_t compression;
        std::uint16_t predictor = PREDICTOR_NONE;
        test::ByteOrder order = test::ByteOrder::little_endian;
        std::uint16_t planar = PLANARCONFIG_CONTIG;
        int bits = 16;
        std::uint32_t strips = 1;
    };
    const Case cases[] = {
        {"LZW", COMPRESSION_LZW},
        {"LZW with the predictor", COMPRESSION_LZW, PREDICTOR_HORIZONTAL},
        {"LZW, big-endian, with the predictor", COMPRESSION_LZW, PREDICTOR_HORIZONTAL, test::ByteOrder::big_endian},
        {"LZW, big-endian", COMPRESSION_LZW, PREDICTOR_NONE, test::ByteOrder::big_endian},
        {"LZW, planes apart, 8-bit", COMPRESSION_LZW, PREDICTOR_HORIZONTAL, test::ByteOrder::little_endian,
         PLANARCONFIG_SEPARATE, 8},
        {"PackBits", COMPRESSION_PACKBITS},
        {"PackBits, big-endian", COMPRESSION_PACKBITS, PREDICTOR_NONE, test::ByteOrder::big_endian},
        // libtiff cuts a single uncompressed strip into small ones itself.
        {"uncompressed, two strips", COMPRESSION_NONE, PREDICTOR_NONE, test::ByteOrder::big_endian, PLANARCONFIG_CONTIG, 16,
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
TEST_F(PixelReaderTest, TilesLargerThanABandGiveTheSameJpegAsSmallTiles) {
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

// A strip too large for a band, read in pieces (LZW decoded, Deflate
// inflated piece by piece), spoilt: its data cut short, said to run past the
// end of the file, or corrupt, it must fail as decoding does elsewhere, with
// nothing written.
TEST_F(PixelReaderTest, ABrokenLargeStripFailsCleanly) {
    struct Codec {
        std::uint16_t compression;
        const char* corruption;
        // Spoils the strip that starts at `offset` and holds `count` bytes.
        std::function<void(std::string& bytes, std::uint64_t offset, std::uint64_t count)> corrupt;
    };
    const std::vector<Codec> codecs = {
        // LZW meets a code not yet in its table within 64 bytes of 0xff.
        {COMPRESSION_LZW, "codes not yet in the table",
         [](std::string& bytes, std::uint64_t offset, std::uint64_t count) {
             for (std::uint64_t i = offset + count / 3; i < offset + count / 3 + 64; ++i) bytes[i] = '\xff';
         }},
        {COMPRESSION_ADOBE_DEFLATE, "corrupt data",
         [](std::string& bytes, std::uint64_t offset, std::uint64_t count) {
             for (std::uint64_t i = offset + count / 3; i < offset + count / 2; ++i) bytes[i] = static_cast<char>(i * 131);
         }},
    };
    for (const Codec& codec : codecs) {
        SCOPED_TRACE(codec.compression);
        HandMade m;
        m.width = 1500;
        m.height = 1000;
        m.bits = 16;
        m.compression = codec.compression;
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
            {codec.corruption, [&](const std::string& tiff) {
                 std::string bytes = platform::read_file(tiff);
                 codec.corrupt(bytes, offset, count);
                 platform::write_file(tiff, bytes);
             }},
        };
        for (const auto& [name, spoil] : cases) {
            SCOPED_TRACE(name);
            TempDir folder;
            const std::string tiff = folder / "in.tif";
            platform::copy_file(good, tiff, platform::CopyMode::content_only);
            spoil(tiff);
            const std::string message = expect_export_refused(tiff, folder / "in.jpg");
            EXPECT_THAT(message, HasSubstr("cannot decode row"));
        }
    }
}

}  // namespace
}  // namespace quenwick::imaging
