// The decode check beside the page copy: the first strip or tile that does
// not decode is named whatever the threads do, rows and tiles too large to
// decode whole are checked in pieces or held, and a late failure still
// keeps the TIFF.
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

using DecodeCheckTest = VyrTagTest;

// Page 0 is decoded on several threads at once; whichever finishes first,
// the error names the first strip or tile that cannot be decoded, also when
// that is the very last one.
TEST_F(DecodeCheckTest, TheFirstUndecodableStripOrTileIsNamedWhateverTheThreadsDo) {
    for (const bool tiled : {false, true}) {
        TiffOptions options;
        options.width = 256;
        options.height = 512;  // 32 strips of 16 rows, or 32 tiles of 64 x 64
        options.compression = Compression::deflate;
        options.tiled = tiled;
        options.metadata = false;
        std::vector<std::uint64_t> offsets;
        {
            const std::string probe = make(options, "probe.tif");
            TiffFile file = TiffFile::open_read(probe);
            const std::uint32_t n = tiled ? TIFFNumberOfTiles(file.get()) : TIFFNumberOfStrips(file.get());
            for (std::uint32_t i = 0; i < n; ++i) offsets.push_back(TIFFGetStrileOffset(file.get(), i));
            file.close();
            platform::remove_file(probe);
        }
        ASSERT_EQ(offsets.size(), 32u);
        const std::string unit = tiled ? "tile " : "strip ";
        const std::vector<std::uint32_t> broken_sets[] = {{31}, {9, 30}, {17, 3, 25}};
        for (const auto& broken : broken_sets) {
            const std::uint32_t first = *std::min_element(broken.begin(), broken.end());
            SCOPED_TRACE(unit + std::to_string(first));
            const std::string tiff = make(options);
            TiffPatcher forged(tiff);
            for (std::uint32_t i : broken) forged.set_bytes(offsets[i], std::string(64, '\x5a'));
            forged.save(tiff);
            if (const auto e = expect_preparation_refused(tiff)) {
                EXPECT_THAT(e->what(), HasSubstr("(" + unit + std::to_string(first) + ")"));
            }
        }
    }
}

// One row of 9 MB is more than libtiff may decode at once here; a strip of
// a codec whose data can be followed (LZW, PackBits, Deflate) is decoded in
// pieces instead, so that a file that claims such rows but holds next to
// nothing costs no more memory than it holds. Other data is decoded by
// libtiff a row at a time, however long the row.
TEST_F(DecodeCheckTest, RowsTooLongToDecodeWholeAreCheckedInPiecesOrHeld) {
    const std::uint32_t width = 3'000'000;  // 9 MB per row of 8-bit RGB
    const auto make_rows = [&](std::uint16_t compression, std::uint32_t rows,
                               std::uint16_t fill_order = FILLORDER_MSB2LSB) {
        const std::string path = at("IMG_1.tif");
        TIFF* tif = TIFFOpen(path.c_str(), "w");
        test::set_page_fields(tif, {.width = width, .height = rows, .samples = 3, .photometric = PHOTOMETRIC_RGB,
                                    .compression = compression});
        TIFFSetField(tif, TIFFTAG_FILLORDER, fill_order);
        std::vector<unsigned char> row(std::size_t{width} * 3);
        for (std::uint32_t y = 0; y < rows; ++y) {
            for (std::size_t x = 0; x < row.size(); ++x) row[x] = static_cast<unsigned char>((x * 7 + y * 13) % 251);
            TIFFWriteScanline(tif, row.data(), y, 0);
        }
        TIFFClose(tif);
        return path;
    };
    const struct {
        const char* name;
        std::uint16_t compression, fill_order;
    } whole[] = {
        {"Deflate", COMPRESSION_ADOBE_DEFLATE, FILLORDER_MSB2LSB},
        {"LZW", COMPRESSION_LZW, FILLORDER_MSB2LSB},
        {"PackBits", COMPRESSION_PACKBITS, FILLORDER_MSB2LSB},
        {"LZW in the reversed bit order, decoded by libtiff", COMPRESSION_LZW, FILLORDER_LSB2MSB},
    };
    for (const auto& c : whole) {
        SCOPED_TRACE(c.name);
        const std::string tiff = make_rows(c.compression, 2, c.fill_order);
        const test::DecodedPage source = decode_page(tiff, 0);
        duplica_frame0_su_frame1(tiff, kExifTool);
        for (int page = 0; page < 2; ++page) EXPECT_TRUE(decode_page(tiff, page).data == source.data) << page;
    }
    struct Case {
        const char* name;
        std::uint16_t compression;
        std::function<void(TiffPatcher&)> forge;
        const char* says;
        std::uint16_t fill_order = FILLORDER_MSB2LSB;
    };
    const auto cut_short = [](TiffPatcher& p) {
        p.set_value(0, TIFFTAG_STRIPBYTECOUNTS, p.value_of(0, TIFFTAG_STRIPBYTECOUNTS) / 2);
    };
    const Case cases[] = {
        {"Deflate cut short", COMPRESSION_ADOBE_DEFLATE, cut_short, "(strip 0): its compressed data is cut off"},
        {"Deflate with a wrong checksum", COMPRESSION_ADOBE_DEFLATE,
         [](TiffPatcher& p) {
             const std::uint32_t end = p.value_of(0, TIFFTAG_STRIPOFFSETS) + p.value_of(0, TIFFTAG_STRIPBYTECOUNTS);
             p.set_bytes(end - 2, "\x5a\x5a");
         },
         "(strip 0): its Deflate data is broken (incorrect data check)"},
        // 85 million pixels a row, from a strip of 64 bytes.
        {"far wider than its data", COMPRESSION_ADOBE_DEFLATE,
         [](TiffPatcher& p) {
             p.set_value(0, TIFFTAG_IMAGEWIDTH, 85'000'000);
             p.set_value(0, TIFFTAG_STRIPBYTECOUNTS, 64);
         },
         "(strip 0): its compressed data is cut off"},
        {"LZW cut short", COMPRESSION_LZW, cut_short, "(strip 0): its compressed data is cut off"},
        {"LZW with a code not yet in its table", COMPRESSION_LZW,
         [](TiffPatcher& p) { p.set_bytes(p.value_of(0, TIFFTAG_STRIPOFFSETS) + 1000, std::string(8, '\xff')); },
         "(strip 0): its LZW data is broken (a code not yet in the table)"},
        {"PackBits cut short", COMPRESSION_PACKBITS, cut_short, "(strip 0): its"},
        // Rows of 1.2 GB, which no photograph has, claimed by a file of 9 MB.
        {"rows larger than any held", COMPRESSION_LZW,
         [](TiffPatcher& p) { p.set_value(0, TIFFTAG_IMAGEWIDTH, 400'000'000); },
         "has rows of 1200000000 bytes, more than the memory that decoding it may take", FILLORDER_LSB2MSB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffPatcher forged(make_rows(c.compression, 1, c.fill_order));
        c.forge(forged);
        forged.save(at("IMG_1.tif"));
        if (const auto e = expect_preparation_refused(at("IMG_1.tif"))) {
            EXPECT_THAT(e->what(), HasSubstr(c.says));
        }
    }
}

// LogLuv data is decoded by libtiff alone, which sizes its buffers by the
// row the file claims: 42 million pixels of a few bytes' data must be refused
// by that claim, before anything is allocated for it.
TEST_F(DecodeCheckTest, ARowClaimedBeyondTheMemoryBudgetIsRefusedBeforeDecoding) {
    const std::string tiff = at("IMG_1.tif");
    {
        TIFF* tif = TIFFOpen(tiff.c_str(), "w");
        const std::uint32_t width = 70'000;  // written as a LONG, which the patch below can widen
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 1);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 32);
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_LOGLUV);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_SGILOG);
        TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1);
        std::vector<float> row(std::size_t{width} * 3, 0.5f);
        ASSERT_EQ(TIFFWriteScanline(tif, row.data(), 0, 0), 1);
        TIFFClose(tif);
    }
    TiffPatcher forged(tiff);
    forged.set_value(0, TIFFTAG_IMAGEWIDTH, 42'000'000);
    forged.save(tiff);
    ASSERT_LT(platform::status(tiff).size, 16384u);  // a few kilobytes claim half a gigabyte a row
    if (const auto e = expect_preparation_refused(tiff)) {
        EXPECT_THAT(e->what(), HasSubstr("more than the memory that decoding it may take"));
    }
}

// A JPEG tile of 12 MiB is more than libtiff may decode at once where the
// data could be decoded in pieces; JPEG cannot be, so libtiff decodes each
// such tile whole rather than the page being refused.
TEST_F(DecodeCheckTest, TilesTooLargeToDecodeInPiecesAreDecodedWhole) {
    const std::string tiff = at("IMG_1.tif");
    {
        TIFF* tif = TIFFOpen(tiff.c_str(), "w");
        test::set_page_fields(tif, {.width = 4096, .height = 2048, .samples = 3, .photometric = PHOTOMETRIC_RGB,
                                    .compression = COMPRESSION_JPEG});
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, 2048);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, 2048);
        std::vector<unsigned char> tile(std::size_t{2048} * 2048 * 3);
        for (std::uint32_t t = 0; t < 2; ++t) {
            for (std::size_t i = 0; i < tile.size(); ++i) {
                tile[i] = static_cast<unsigned char>((i / 3 % 2048 + t * 90) / 9);
            }
            ASSERT_GE(TIFFWriteEncodedTile(tif, t, tile.data(), static_cast<tmsize_t>(tile.size())), 0);
        }
        TIFFClose(tif);
    }
    const test::DecodedPage source = decode_page(tiff, 0);
    duplica_frame0_su_frame1(tiff, kExifTool);
    for (int page = 0; page < 2; ++page) EXPECT_TRUE(decode_page(tiff, page).data == source.data) << page;
}

TEST_F(DecodeCheckTest, AStripThatFailsOnlyAfterTheCopyIsDoneStillKeepsTheTiff) {
    // One 12 MB strip broken near its end: decoding it takes far longer
    // than copying it twice, so the failure comes once the copy is complete.
    const std::string tiff = make_one_strip_page(2048, 1024);
    platform::remove_file(at("original.tif"));
    TiffPatcher forged(tiff);
    const std::uint32_t end = forged.value_of(0, TIFFTAG_STRIPOFFSETS) + forged.value_of(0, TIFFTAG_STRIPBYTECOUNTS);
    forged.set_bytes(end - 1000, std::string(64, '\x5a'));
    forged.save(tiff);
    const std::string before = platform::read_file(tiff);
    EXPECT_THROW(duplica_frame0_su_frame1(tiff, kExifTool), TiffError);
    EXPECT_TRUE(platform::read_file(tiff) == before) << "the TIFF was changed";
    EXPECT_EQ(files_in(dir_), std::vector<std::string>{"IMG_1.tif"});
}

}  // namespace
}  // namespace quenwick::imaging
