// The page copy, through the preparation: page 0 written twice with every
// layout, byte order, plane arrangement and codec of other writers kept,
// and a page 0 it cannot copy refused with the TIFF left as it was.
#include "imaging/prepare/vyr_tag.h"

#include "vyr_tag_fixture.h"

#include "imaging/exiftool/exiftool.h"
#include "imaging/tiff/tiff_io.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace quenwick::imaging {
namespace {

using PageCopyTest = VyrTagTest;

struct Layout {
    const char* name;
    int bits;
    Color color;
    Compression compression;
    bool tiled = false;
};

void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

const Layout kLayouts[] = {
    {.name = "rgb8_none_strips", .bits = 8, .color = Color::rgb, .compression = Compression::none},
    {.name = "rgb16_deflate_strips", .bits = 16, .color = Color::rgb, .compression = Compression::deflate},
    {.name = "rgb16_lzw_tiles", .bits = 16, .color = Color::rgb, .compression = Compression::lzw, .tiled = true},
    {.name = "rgb8_jpeg_strips", .bits = 8, .color = Color::rgb, .compression = Compression::jpeg},
    {.name = "rgb8_jpeg_tiles", .bits = 8, .color = Color::rgb, .compression = Compression::jpeg, .tiled = true},
    {.name = "grey8_jpeg_strips", .bits = 8, .color = Color::grey, .compression = Compression::jpeg},
    {.name = "grey16_deflate_tiles", .bits = 16, .color = Color::grey, .compression = Compression::deflate, .tiled = true},
    {.name = "rgba8_lzw_strips", .bits = 8, .color = Color::rgba, .compression = Compression::lzw},
    {.name = "rgba16_none_tiles", .bits = 16, .color = Color::rgba, .compression = Compression::none, .tiled = true},
    {.name = "cmyk8_deflate_strips", .bits = 8, .color = Color::cmyk, .compression = Compression::deflate},
    {.name = "cmyk16_none_tiles", .bits = 16, .color = Color::cmyk, .compression = Compression::none, .tiled = true},
    {.name = "palette8_none_strips", .bits = 8, .color = Color::palette, .compression = Compression::none},
    {.name = "palette8_lzw_tiles", .bits = 8, .color = Color::palette, .compression = Compression::lzw, .tiled = true},
};

class DuplicateLayouts : public VyrTagTest, public ::testing::WithParamInterface<Layout> {};

TEST_P(DuplicateLayouts, BothPagesHoldPage0WithItsLayoutAndTheHostMetadataComesBack) {
    const Layout& l = GetParam();
    TiffOptions options;
    options.width = 150;  // not a multiple of the strip, tile or JPEG block size
    options.height = 70;
    options.bits = l.bits;
    options.color = l.color;
    options.compression = l.compression;
    options.tiled = l.tiled;
    const char* icc = l.color == Color::grey ? "sGrey-v4.icc" : l.color == Color::cmyk ? "" : "AdobeCompat-v4.icc";
    if (*icc) options.icc_profile = quenwick::test::icc_path(icc);
    const std::string tiff = make(options);
    const test::DecodedPage source = decode_page(tiff, 0);

    duplica_frame0_su_frame1(tiff, kExifTool);

    ASSERT_EQ(test::page_count(tiff), 2);
    EXPECT_TRUE(test::is_classic_tiff(tiff));
    for (int page = 0; page < 2; ++page) {
        SCOPED_TRACE("page " + std::to_string(page));
        const test::DecodedPage copy = decode_page(tiff, page);
        EXPECT_EQ(copy.width, options.width);
        EXPECT_EQ(copy.height, options.height);
        EXPECT_EQ(copy.bits, source.bits);
        EXPECT_EQ(copy.samples, source.samples);
        EXPECT_EQ(copy.photometric, source.photometric);
        EXPECT_EQ(copy.compression, source.compression);
        EXPECT_TRUE(copy.data == source.data) << "decoded samples differ from the source's page 0";
    }
    EXPECT_EQ(test::exiftool_value(tiff, "IFD0:Artist"), quenwick::test::kArtist);
    EXPECT_EQ(test::exiftool_value(tiff, "ExifIFD:DateTimeOriginal"), quenwick::test::kDateTimeOriginal);
    EXPECT_EQ(test::exiftool_value(tiff, "IPTC:Caption-Abstract"), quenwick::test::kIptcCaption);
    EXPECT_EQ(test::exiftool_value(tiff, "XMP-dc:Title"), quenwick::test::kXmpTitle);
    if (options.icc_profile) {
        EXPECT_EQ(test::icc_profile_of(tiff, 0), platform::read_file(*options.icc_profile));
    }
    EXPECT_EQ(files_in(dir_), std::vector<std::string>{"IMG_1.tif"});
}

INSTANTIATE_TEST_SUITE_P(Layouts, DuplicateLayouts, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

TEST_F(PageCopyTest, ByteOrderPlanesAndCodecsOfOtherWritersAreKept) {
    // Files as other programs write them, converted by libtiff's own tiffcp.
    struct Case {
        const char* name;
        int bits;
        std::vector<std::string> tiffcp_args;
        std::uint16_t compression;
    };
    const Case cases[] = {
        {"big-endian 16-bit", 16, {"-B"}, COMPRESSION_NONE},
        {"big-endian 16-bit LZW with predictor", 16, {"-B", "-c", "lzw:2"}, COMPRESSION_LZW},
        {"separate planes", 8, {"-p", "separate", "-c", "zip"}, COMPRESSION_ADOBE_DEFLATE},
        {"one strip for the whole page", 16, {"-r", "100000"}, COMPRESSION_NONE},
        {"ZSTD", 16, {"-c", "zstd"}, COMPRESSION_ZSTD},
        {"PackBits", 8, {"-c", "packbits"}, COMPRESSION_PACKBITS},
        {"LERC, encoded again", 16, {"-c", "lerc"}, COMPRESSION_LERC},
    };
    TiffOptions options;
    options.width = 90;
    options.height = 40;
    options.metadata = false;
    options.bits = 8;
    make(options, "original8.tif");
    options.bits = 16;
    make(options, "original16.tif");
    for (const Case& c : cases) {
        const std::string original = at("original" + std::to_string(c.bits) + ".tif");
        SCOPED_TRACE(c.name);
        // The Windows libtiff is built without ZSTD and LERC; a file it cannot
        // decode is refused as unreadable, which other tests cover.
        if (!TIFFIsCODECConfigured(c.compression)) {
            std::printf("note: libtiff has no codec for case \"%s\"; not checked\n", c.name);
            continue;
        }
        const std::string tiff = at("IMG_1.tif");
        std::vector<std::string> args = {QUENWICK_TIFFCP};
        args.insert(args.end(), c.tiffcp_args.begin(), c.tiffcp_args.end());
        args.push_back(original + ",0");
        args.push_back(tiff);
        ASSERT_EQ(platform::run_captured(args, std::chrono::seconds(60)).exit_code, 0);
        const test::DecodedPage source = decode_page(tiff, 0);
        ASSERT_EQ(source.compression, c.compression);

        duplica_frame0_su_frame1(tiff, kExifTool);

        ASSERT_EQ(test::page_count(tiff), 2);
        for (int page = 0; page < 2; ++page) {
            const test::DecodedPage copy = decode_page(tiff, page);
            EXPECT_EQ(copy.compression, c.compression);
            EXPECT_EQ(copy.planar, source.planar);
            EXPECT_TRUE(copy.data == source.data) << "page " << page;
        }
        platform::remove_file(tiff);
    }
}

TEST_F(PageCopyTest, APageStoredAsOneHugeCompressedStripIsCopiedWhole) {
    // Some editors store a whole page in one strip, more compressed bytes
    // than libtiff may hold here: each is checked row by row, decoded in
    // pieces, rather than held in one piece or refused; where it cannot be
    // decoded in pieces (here its bits in the reversed order), libtiff holds
    // it whole.
    const struct {
        const char* codec;
        std::uint32_t width;
        std::uint16_t compression;
        const char* fill_order = "msb2lsb";
    } cases[] = {
        {"zip", 4800, COMPRESSION_ADOBE_DEFLATE},   // 69 MB
        {"lzw", 2600, COMPRESSION_LZW},             // 43 MB
        {"lzw:2", 2600, COMPRESSION_LZW},           // with the predictor
        {"packbits", 2600, COMPRESSION_PACKBITS},   // 38 MB
        {"lzw", 2600, COMPRESSION_LZW, "lsb2msb"},  // held whole
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.codec) + " " + c.fill_order);
        const std::string tiff = make_one_strip_page(c.width, 2400, c.codec, c.fill_order);
        const std::string original = at("original.tif");
        ASSERT_GT(platform::status(tiff).size, std::uint64_t{32} << 20);
        duplica_frame0_su_frame1(tiff, kExifTool);
        ASSERT_EQ(test::page_count(tiff), 2);
        EXPECT_TRUE(test::same_rows(original, 0, tiff, 0));
        EXPECT_TRUE(test::same_rows(original, 0, tiff, 1));
        EXPECT_EQ(test::compression_of(tiff, 1), c.compression);
    }
}

// A palette page's colour map has 2^bits entries. Maps of up to 16-bit
// indices come over whole; wider indices (which no real palette uses, and
// whose maps would run to megabytes) are refused, never padded with
// whatever lies in memory after a shorter map.
TEST_F(PageCopyTest, PaletteMapsComeOverWholeOrThePageIsRefused) {
    const auto make_palette = [&](std::uint16_t bits) {
        const std::string path = at("IMG_1.tif");
        TIFF* tif = TIFFOpen(path.c_str(), "w");
        const std::size_t entries = std::size_t{1} << bits;
        std::array<std::vector<std::uint16_t>, 3> map;
        for (int c = 0; c < 3; ++c) {
            map[c].resize(entries);
            for (std::size_t i = 0; i < entries; ++i) map[c][i] = static_cast<std::uint16_t>(i * (c + 3) + 7);
        }
        test::set_page_fields(tif, {.width = 8, .height = 2, .bits = bits, .photometric = PHOTOMETRIC_PALETTE});
        TIFFSetField(tif, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
        std::vector<unsigned char> strip(static_cast<std::size_t>(TIFFStripSize(tif)), 0x5a);
        TIFFWriteEncodedStrip(tif, 0, strip.data(), static_cast<tmsize_t>(strip.size()));
        TIFFClose(tif);
        return map;
    };
    const auto map_of = [](const std::string& path, int page, std::size_t entries) {
        test::Tiff t(path);
        TIFFSetDirectory(t.tif, static_cast<tdir_t>(page));
        std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
        std::array<std::vector<std::uint16_t>, 3> map;
        if (TIFFGetField(t.tif, TIFFTAG_COLORMAP, &r, &g, &b)) {
            map = {std::vector<std::uint16_t>(r, r + entries), std::vector<std::uint16_t>(g, g + entries),
                   std::vector<std::uint16_t>(b, b + entries)};
        }
        return map;
    };
    for (int bits : {8, 16}) {
        SCOPED_TRACE(std::to_string(bits) + "-bit indices");
        const auto map = make_palette(bits);
        duplica_frame0_su_frame1(at("IMG_1.tif"), kExifTool);
        for (int page = 0; page < 2; ++page) EXPECT_TRUE(map_of(at("IMG_1.tif"), page, map[0].size()) == map);
    }
    for (int bits : {17, 20}) {
        SCOPED_TRACE(std::to_string(bits) + "-bit indices");
        make_palette(bits);
        if (const auto e = expect_preparation_refused(at("IMG_1.tif"))) {
            EXPECT_THAT(e->what(), HasSubstr(std::to_string(bits) + "-bit palette indices"));
        }
    }
}

// Broken files: a clear TiffError, the TIFF as it was, nothing left beside it.
TEST_F(PageCopyTest, BrokenPage0IsRefusedAndTheTiffIsLeftAsItWas) {
    TiffOptions plain;
    plain.metadata = false;
    // One deflated strip, so that its location is the entry's own value;
    // libtiff would repair a bad count of uncompressed data by itself.
    TiffOptions one_strip = plain;
    one_strip.compression = Compression::deflate;
    one_strip.height = 16;
    TiffOptions five_strips = one_strip;
    five_strips.height = 80;
    struct Case {
        const char* name;
        const TiffOptions* options;
        std::function<void(TiffPatcher&)> forge;
        const char* says = "";  // part of the error's text
    };
    const Case cases[] = {
        {"not a TIFF", &plain, [](TiffPatcher& p) { p.set_bytes(0, "GIF89a"); }},
        {"cut off in the middle of its data", &plain, [](TiffPatcher& p) { p.truncate(p.size() / 2); }},
        {"a strip that lies beyond the end of the file", &one_strip,
         [](TiffPatcher& p) {
             p.set_type(0, TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG);
             p.set_value(0, TIFFTAG_STRIPBYTECOUNTS, 0xFFFFFF00);
         }},
        {"dimensions far beyond its data", &plain,
         [](TiffPatcher& p) {
             p.set_value(0, TIFFTAG_IMAGEWIDTH, 60000);
             p.set_value(0, TIFFTAG_IMAGELENGTH, 60000);
         }},
        {"a compression this program cannot decode", &plain,
         [](TiffPatcher& p) { p.set_value(0, TIFFTAG_COMPRESSION, 34712); }},
        {"old-style JPEG", &plain, [](TiffPatcher& p) { p.set_value(0, TIFFTAG_COMPRESSION, COMPRESSION_OJPEG); },
         "uses old-style JPEG compression"},
        {"corrupt compressed data", &one_strip,
         [](TiffPatcher& p) { p.set_bytes(p.value_of(0, TIFFTAG_STRIPOFFSETS), std::string(64, '\x5a')); }},
        // libtiff pads the tables with zeros and says why only in a warning.
        {"strip tables shorter than the page", &five_strips,
         [](TiffPatcher& p) {
             p.set_count(0, TIFFTAG_STRIPOFFSETS, 3);
             p.set_count(0, TIFFTAG_STRIPBYTECOUNTS, 3);
         },
         "is damaged: strip 3 has no data: libtiff warned: TIFFFetchStripThing: Incorrect count"},
        {"a strip without data", &five_strips,
         [](TiffPatcher& p) {
             // The table of SHORT lengths lies where its entry points.
             p.set_bytes(p.value_of(0, TIFFTAG_STRIPBYTECOUNTS) + 2 * 2, std::string(2, '\0'));
         },
         "is damaged: strip 2 has no data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tiff = make(*c.options);
        TiffPatcher forged(tiff);
        c.forge(forged);
        forged.save(tiff);
        if (const auto e = expect_preparation_refused(tiff)) {
            const std::string text = e->what();
            EXPECT_EQ(e->kind(), "TiffError");
            EXPECT_NE(text.find(tiff), std::string::npos) << text;
            EXPECT_NE(text.find(c.says), std::string::npos) << text;
            EXPECT_EQ(text.find(".OrvRun.tmp"), std::string::npos) << "the source is at fault: " << text;
            // The place of the check that failed, not of the helper that raised.
            EXPECT_EQ(std::string(e->where().function_name()).find("TiffFile::fail"), std::string::npos)
                << e->where().function_name();
        }
    }
}

// libtiff reads an uncompressed strip by the size of its rows, past a byte
// count that is too small, into the next strip's bytes; a copy of the
// counted bytes would then show other pixels than the page it was made from.
TEST_F(PageCopyTest, AnUncompressedStripShorterThanItsRowsIsRefusedAsTruncated) {
    const std::string tiff = at("IMG_1.tif");
    {
        TiffFile out = TiffFile::open_write(tiff, ByteOrder::little_endian);
        TIFF* tif = out.get();
        test::set_page_fields(tif, {.width = 16, .height = 32, .rows_per_strip = 16});
        const std::string rows(16 * 16, '\x40');
        ASSERT_EQ(TIFFWriteRawStrip(tif, 0, const_cast<char*>(rows.data()), 100), 100);  // of 256
        ASSERT_EQ(TIFFWriteRawStrip(tif, 1, const_cast<char*>(rows.data()), 256), 256);
        ASSERT_TRUE(TIFFWriteDirectory(tif));
        out.close();
    }
    if (const auto e = expect_preparation_refused(tiff)) {
        EXPECT_THAT(e->what(), HasSubstr("strip 0 holds 100 bytes of the 256"));
    }
}

}  // namespace
}  // namespace quenwick::imaging
