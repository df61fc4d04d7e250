// The two-page preparation, the recipe write and the recipe read, on real
// TIFFs made by the TIFF maker (or forged from them), with the real ExifTool.
#include "imaging/vyr_tag.h"

#include "support/data_folder_test.h"
#include "tiff_probe.h"

#include "core/retry.h"
#include "imaging/exiftool.h"
#include "imaging/tiff_io.h"
#include "platform/platform.h"
#include "tiff_maker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace quenwick::imaging {
namespace {

using quenwick::test::Color;
using quenwick::test::Compression;
using quenwick::test::TiffOptions;
using quenwick::test::VyrTag;
using test::decode_page;
using test::LogEntry;
using test::TempDir;
using test::TiffPatcher;
using quenwick::test::EnvGuard;

constexpr const char* kExifTool = QUENWICK_EXIFTOOL;

std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const platform::DirEntry& e : platform::list_directory(dir)) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
}

class VyrTagTest : public test::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        // The recipe files land in a temporary folder of the test's own
        // (TMPDIR natively, TMP on Windows).
        platform::create_directories(dir_);
        platform::create_directories(tmp_);
        for (const char* name : {"TMPDIR", "TMP", "TEMP"}) temp_guards_.emplace_back(std::make_unique<EnvGuard>(name, tmp_));
        core::set_retry_pause([](std::chrono::milliseconds) {});
    }
    void TearDown() override {
        platform::set_file_op_hook(nullptr);
        core::set_retry_pause(nullptr);
        temp_guards_.clear();
        LoggedTest::TearDown();
    }

    std::string at(const std::string& name) const { return platform::join(dir_, name); }

    std::string make(const TiffOptions& options, const std::string& name = "IMG_1.tif") {
        const std::string path = at(name);
        quenwick::test::make_tiff(path, options);
        return path;
    }

    // IMG_1.tif as an editor writes a whole page in one strip (Deflate
    // unless `codec` names another, as tiffcp's -c does): a 16-bit RGB page
    // of the given size ("original.tif", kept beside it), rewritten by
    // libtiff's own tiffcp.
    std::string make_one_strip_page(std::uint32_t width, std::uint32_t height, const std::string& codec = "zip",
                                    const std::string& fill_order = "msb2lsb") {
        TiffOptions options;
        options.width = width;
        options.height = height;
        options.bits = 16;
        options.metadata = false;
        options.thumbnail_page = false;
        const std::string original = make(options, "original.tif");
        const std::string tiff = at("IMG_1.tif");
        const std::vector<std::string> tiffcp = {QUENWICK_TIFFCP, "-r", "100000", "-c", codec, "-f", fill_order,
                                                 original, tiff};
        const int code = platform::run_captured(tiffcp, std::chrono::seconds(120)).exit_code;
        if (code != 0) throw std::runtime_error("tiffcp failed with code " + std::to_string(code));
        return tiff;
    }

    TempDir root_;
    std::string dir_ = root_ / "photos";
    std::string tmp_ = root_ / "tmp";
    std::vector<std::unique_ptr<EnvGuard>> temp_guards_;
};

// ---- duplica_frame0_su_frame1 ------------------------------------------------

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

TEST_F(VyrTagTest, DuplicateLogsItsStepsAndRestoresTheMetadataFromTheInnerBackup) {
    const std::string tiff = make(TiffOptions{});
    duplica_frame0_su_frame1(tiff, kExifTool);
    const std::vector<LogEntry> logged = log_entries();
    ASSERT_GE(logged.size(), 4u);
    EXPECT_EQ(logged[0], (LogEntry{"INFO", "Duplicating frame 0 -> frame 1 (backup: " + tiff + ".OrvRun.bak)"}));
    EXPECT_EQ(logged[1].message.rfind("File diagnostics for " + tiff + ": size=", 0), 0u) << logged[1];
    EXPECT_EQ(logged[2], (LogEntry{"INFO", std::string("ExifTool: ") + kExifTool + " -overwrite_original -tagsFromFile " +
                                            tiff + ".OrvRun.bak -all:all --PreviewImage --ThumbnailImage -ICC_Profile " +
                                            tiff}));
    EXPECT_EQ(logged.back(), (LogEntry{"INFO", "ExifTool OK (exit 0)"}));
}

TEST_F(VyrTagTest, SingleAndThreePageInputsBecomeExactlyTwoFullSizePages) {
    for (int extra : {-1, 1, 2}) {
        SCOPED_TRACE("pages: " + std::to_string(extra + 2));
        TiffOptions options;
        options.thumbnail_page = extra >= 0;
        options.extra_pages = std::max(extra, 0);
        const std::string tiff = make(options);
        ASSERT_EQ(test::page_count(tiff), extra + 2);
        const test::DecodedPage source = decode_page(tiff, 0);
        duplica_frame0_su_frame1(tiff, kExifTool);
        ASSERT_EQ(test::page_count(tiff), 2);
        EXPECT_TRUE(decode_page(tiff, 1).data == source.data);
        EXPECT_EQ(decode_page(tiff, 1).width, options.width);
    }
}

TEST_F(VyrTagTest, StaleInnerBackupAndTemporaryOutputAreOverwrittenAndRemoved) {
    const std::string tiff = make(TiffOptions{});
    platform::write_file(tiff + ".OrvRun.bak", "left by an interrupted run");
    platform::write_file(tiff + ".OrvRun.tmp", "left by an interrupted run");
    duplica_frame0_su_frame1(tiff, kExifTool);
    EXPECT_EQ(files_in(dir_), std::vector<std::string>{"IMG_1.tif"});
    EXPECT_EQ(test::exiftool_value(tiff, "IFD0:Artist"), quenwick::test::kArtist);
}

TEST_F(VyrTagTest, ExifToolsTemporaryFileLeftByAKilledRunDoesNotBlockTheNextOne) {
    const std::string tiff = make(TiffOptions{});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "preparation" : "recipe write");
        platform::write_file(tiff + "_exiftool_tmp", "half a TIFF");
        if (round == 0) duplica_frame0_su_frame1(tiff, kExifTool);
        else scrivi_tag_in_tiff(tiff, "{}", kExifTool, ensure_exiftool_config());
        EXPECT_EQ(files_in(dir_), std::vector<std::string>{"IMG_1.tif"});
    }
    EXPECT_EQ(leggi_tag_da_tiff(tiff), "{}");
    int warnings = 0;
    const LogEntry removed{"WARNING", "Removed " + tiff + "_exiftool_tmp, left by an interrupted ExifTool run"};
    for (const LogEntry& e : log_entries()) warnings += e == removed;
    EXPECT_EQ(warnings, 2);
}

TEST_F(VyrTagTest, FailedMetadataRestoreRaisesLeavesTheNewFileAndCleansUp) {
    const std::string tiff = make(TiffOptions{});
    // probe_child refuses ExifTool's options and exits with code 64.
    EXPECT_THROW(duplica_frame0_su_frame1(tiff, test::fixture_program("probe_child")), ExifToolExitError);
    EXPECT_EQ(files_in(dir_), std::vector<std::string>{"IMG_1.tif"});
    EXPECT_EQ(test::page_count(tiff), 2);
    EXPECT_EQ(test::exiftool_value(tiff, "IFD0:Artist"), "") << "the restore did not run";
}

TEST_F(VyrTagTest, MissingTiffFailsBeforeAnythingIsWritten) {
    EXPECT_THROW(duplica_frame0_su_frame1(at("gone.tif"), kExifTool), platform::FileSystemError);
    EXPECT_TRUE(files_in(dir_).empty());
}

TEST_F(VyrTagTest, AHeldTiffIsRetriedThenTheLockErrorIsRaisedWithTheFileUntouched) {
    const std::string tiff = make(TiffOptions{});
    const std::string before = platform::read_file(tiff);
    platform::set_file_op_hook([&](platform::FileOp op, const std::string&, const std::string& target) {
        if (op == platform::FileOp::replace && target == tiff) {
            throw platform::FileSystemError(EACCES, 32, "The process cannot access the file", target);
        }
    });
    try {
        duplica_frame0_su_frame1(tiff, kExifTool);
        FAIL() << "no error raised";
    } catch (const platform::FileSystemError& e) {
        EXPECT_TRUE(core::_is_lock_error(e));
    }
    platform::set_file_op_hook(nullptr);
    EXPECT_TRUE(platform::read_file(tiff) == before) << "the TIFF was changed";
    EXPECT_EQ(files_in(dir_), std::vector<std::string>{"IMG_1.tif"});
    int warnings = 0;
    for (const LogEntry& e : log_entries()) warnings += e.message.rfind("TIFF replace locked", 0) == 0;
    EXPECT_EQ(warnings, core::FILE_OP_RETRIES);
}

TEST_F(VyrTagTest, ByteOrderPlanesAndCodecsOfOtherWritersAreKept) {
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

TEST_F(VyrTagTest, APageStoredAsOneHugeCompressedStripIsCopiedWhole) {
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

// ExifTool takes JPEG-compressed strips for a preview image, and a JPEG
// thumbnail page for another; copied with the metadata they would replace
// the new pages' strips. The first preparation and every re-edit after it
// must leave the pixels as they were.
TEST_F(VyrTagTest, TheMetadataRestoreLeavesJpegPagesAsWritten) {
    TiffOptions jpeg;
    jpeg.width = 150;
    jpeg.height = 70;  // five strips
    jpeg.compression = Compression::jpeg;
    struct Case {
        const char* name;
        TiffOptions options;
    };
    std::vector<Case> cases;
    cases.push_back({"several strips, no NewSubfileType", jpeg});
    cases.back().options.subfile_type.reset();
    cases.push_back({"several strips, no NewSubfileType, no thumbnail", cases.back().options});
    cases.back().options.thumbnail_page = false;
    cases.push_back({"a JPEG thumbnail on page 1", jpeg});
    cases.back().options.thumbnail_compression = Compression::jpeg;
    cases.push_back({"page 0 marked as a reduced-resolution image", jpeg});
    cases.back().options.subfile_type = FILETYPE_REDUCEDIMAGE;
    cases.push_back({"page 0 marked as one page of several, no thumbnail", jpeg});
    cases.back().options.subfile_type = FILETYPE_PAGE;
    cases.back().options.thumbnail_page = false;
    const std::string config = ensure_exiftool_config();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tiff = make(c.options);
        const test::DecodedPage source = decode_page(tiff, 0);
        for (int edit = 1; edit <= 2; ++edit) {
            SCOPED_TRACE("edit " + std::to_string(edit));
            duplica_frame0_su_frame1(tiff, kExifTool);
            scrivi_tag_in_tiff(tiff, "{}", kExifTool, config);
            ASSERT_EQ(test::page_count(tiff), 2);
            for (int page = 0; page < 2; ++page) {
                EXPECT_TRUE(decode_page(tiff, page).data == source.data) << "page " << page;
            }
            EXPECT_EQ(test::exiftool_value(tiff, "IFD0:Artist"), quenwick::test::kArtist);
        }
    }
}

// Should an ExifTool still rewrite the pages' strips, the preparation fails
// instead of handing the plug-in a page that does not decode.
TEST_F(VyrTagTest, ARestoreThatChangesTheStripsFailsThePreparation) {
    TiffOptions options;
    options.width = 150;
    options.height = 70;
    options.compression = Compression::jpeg;
    options.subfile_type.reset();
    const std::string tiff = make(options);
    const std::string with_preview = root_ / "with_preview.tif";
    platform::copy_file(tiff, with_preview, platform::CopyMode::content_only);
    // The real ExifTool, then a second run that copies the preview image
    // as the restore once did.
    const std::string exiftool = root_ / test::program_file("exiftool");
    platform::copy_file(test::fixture_program("tool_chain"), exiftool, platform::CopyMode::with_times_and_attributes);
    platform::write_file(exiftool + ".commands", std::string(QUENWICK_EXIFTOOL) + "\n\n" QUENWICK_EXIFTOOL
                                                     "\n-q\n-overwrite_original\n-tagsFromFile\n" +
                                                     with_preview + "\n-all:all\n" + tiff + "\n");
    try {
        duplica_frame0_su_frame1(tiff, exiftool);
        FAIL() << "no error raised";
    } catch (const TiffError& e) {
        EXPECT_NE(std::string(e.what()).find("the metadata restore changed the image data of page 0 of '" + tiff + "'"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(files_in(dir_), std::vector<std::string>{"IMG_1.tif"});
}

// A palette page's colour map has 2^bits entries. Maps of up to 16-bit
// indices come over whole; wider indices (which no real palette uses, and
// whose maps would run to megabytes) are refused, never padded with
// whatever lies in memory after a shorter map.
TEST_F(VyrTagTest, PaletteMapsComeOverWholeOrThePageIsRefused) {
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
        const std::string before = platform::read_file(at("IMG_1.tif"));
        try {
            duplica_frame0_su_frame1(at("IMG_1.tif"), kExifTool);
            ADD_FAILURE() << "no error raised";
        } catch (const TiffError& e) {
            EXPECT_NE(std::string(e.what()).find(std::to_string(bits) + "-bit palette indices"), std::string::npos)
                << e.what();
        }
        EXPECT_TRUE(platform::read_file(at("IMG_1.tif")) == before) << "the TIFF was changed";
        EXPECT_EQ(files_in(dir_), std::vector<std::string>{"IMG_1.tif"});
    }
}

// Broken files: a clear TiffError, the TIFF as it was, nothing left beside it.
TEST_F(VyrTagTest, BrokenPage0IsRefusedAndTheTiffIsLeftAsItWas) {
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
        {"old-style JPEG", &plain, [](TiffPatcher& p) { p.set_value(0, TIFFTAG_COMPRESSION, COMPRESSION_OJPEG); }},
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
        const std::string before = platform::read_file(tiff);
        try {
            duplica_frame0_su_frame1(tiff, kExifTool);
            ADD_FAILURE() << "no error raised";
        } catch (const TiffError& e) {
            const std::string text = e.what();
            EXPECT_EQ(e.kind(), "TiffError");
            EXPECT_NE(text.find(tiff), std::string::npos) << text;
            EXPECT_NE(text.find(c.says), std::string::npos) << text;
            EXPECT_EQ(text.find(".OrvRun.tmp"), std::string::npos) << "the source is at fault: " << text;
            // The place of the check that failed, not of the helper that raised.
            EXPECT_EQ(std::string(e.where().function_name()).find("TiffFile::fail"), std::string::npos)
                << e.where().function_name();
        }
        EXPECT_TRUE(platform::read_file(tiff) == before) << "the TIFF was changed";
        EXPECT_EQ(files_in(dir_), std::vector<std::string>{"IMG_1.tif"});
    }
}

// libtiff reads an uncompressed strip by the size of its rows, past a byte
// count that is too small, into the next strip's bytes; a copy of the
// counted bytes would then show other pixels than the page it was made from.
TEST_F(VyrTagTest, AnUncompressedStripShorterThanItsRowsIsRefusedAsTruncated) {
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
    const std::string before = platform::read_file(tiff);
    try {
        duplica_frame0_su_frame1(tiff, kExifTool);
        ADD_FAILURE() << "no error raised";
    } catch (const TiffError& e) {
        EXPECT_NE(std::string(e.what()).find("strip 0 holds 100 bytes of the 256"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(platform::read_file(tiff) == before) << "the TIFF was changed";
    EXPECT_EQ(files_in(dir_), std::vector<std::string>{"IMG_1.tif"});
}

// Page 0 is decoded on several threads at once; whichever finishes first,
// the error names the first strip or tile that cannot be decoded, also when
// that is the very last one.
TEST_F(VyrTagTest, TheFirstUndecodableStripOrTileIsNamedWhateverTheThreadsDo) {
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
            const std::string before = platform::read_file(tiff);
            try {
                duplica_frame0_su_frame1(tiff, kExifTool);
                ADD_FAILURE() << "no error raised";
            } catch (const TiffError& e) {
                EXPECT_NE(std::string(e.what()).find("(" + unit + std::to_string(first) + ")"), std::string::npos)
                    << e.what();
            }
            EXPECT_TRUE(platform::read_file(tiff) == before) << "the TIFF was changed";
            EXPECT_EQ(files_in(dir_), std::vector<std::string>{"IMG_1.tif"});
        }
    }
}

// One row of 9 MB is more than libtiff may decode at once here; a strip of
// a codec whose data can be followed (LZW, PackBits, Deflate) is decoded in
// pieces instead, so that a file that claims such rows but holds next to
// nothing costs no more memory than it holds. Other data is decoded by
// libtiff a row at a time, however long the row.
TEST_F(VyrTagTest, RowsTooLongToDecodeWholeAreCheckedInPiecesOrHeld) {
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
         "is laid out in rows of 1200000000 bytes, too large to decode within memory", FILLORDER_LSB2MSB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffPatcher forged(make_rows(c.compression, 1, c.fill_order));
        c.forge(forged);
        forged.save(at("IMG_1.tif"));
        const std::string before = platform::read_file(at("IMG_1.tif"));
        try {
            duplica_frame0_su_frame1(at("IMG_1.tif"), kExifTool);
            ADD_FAILURE() << "no error raised";
        } catch (const TiffError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        EXPECT_TRUE(platform::read_file(at("IMG_1.tif")) == before) << "the TIFF was changed";
        EXPECT_EQ(files_in(dir_), std::vector<std::string>{"IMG_1.tif"});
    }
}

// A JPEG tile of 12 MiB is more than libtiff may decode at once where the
// data could be decoded in pieces; JPEG cannot be, so libtiff decodes each
// such tile whole rather than the page being refused.
TEST_F(VyrTagTest, TilesTooLargeToDecodeInPiecesAreDecodedWhole) {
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

TEST_F(VyrTagTest, AStripThatFailsOnlyAfterTheCopyIsDoneStillKeepsTheTiff) {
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

// ExifTool follows the chain of pages on its own: round a loop in a BigTIFF
// it runs until its time limit. A chain that loops or leaves the file is
// refused before ExifTool is started, the TIFF left as it was.
TEST_F(VyrTagTest, AChainOfPagesThatLoopsOrLeavesTheFileIsRefusedBeforeExifToolSeesIt) {
    TiffOptions options;
    options.metadata = false;
    const std::string written = make(options, "written.tif");
    using test::PageChain;
    struct Case {
        const char* name;
        bool big_tiff;
        std::function<void(PageChain&)> forge;
        const char* says;
    };
    const Case cases[] = {
        {"page 0 leads to itself", false, [](PageChain& c) { c.link(0, c.directory(0)); },
         "page 0 of '%s' is damaged: its link to the next page leads back to page 0, so the chain of pages loops"},
        {"page 1 leads back to page 0", false, [](PageChain& c) { c.link(1, c.directory(0)); },
         "page 1 of '%s' is damaged: its link to the next page leads back to page 0"},
        {"page 1 leads beyond the end", false, [](PageChain& c) { c.link(1, 0x7FFFFFF0); },
         "page 2 of '%s' is damaged: its directory lies outside the file (at offset 2147483632"},
        {"BigTIFF: page 0 leads to itself", true, [](PageChain& c) { c.link(0, c.directory(0)); },
         "page 0 of '%s' is damaged: its link to the next page leads back to page 0, so the chain of pages loops"},
        {"BigTIFF: page 1 leads back to page 0", true, [](PageChain& c) { c.link(1, c.directory(0)); },
         "page 1 of '%s' is damaged: its link to the next page leads back to page 0"},
        {"BigTIFF: page 1 leads beyond the end", true, [](PageChain& c) { c.link(1, std::uint64_t{1} << 40); },
         "page 2 of '%s' is damaged: its directory lies outside the file"},
        {"BigTIFF: page 1 lies across the end", true,
         [&](PageChain& c) { c.link(0, platform::status(at("IMG_1.tif")).size - 10); },
         "page 1 of '%s' is damaged: its directory lies outside the file"},
    };
    const std::string tiff = at("IMG_1.tif");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.big_tiff) {
            const auto copied = platform::run_captured({QUENWICK_TIFFCP, "-8", written, tiff}, std::chrono::seconds(60));
            ASSERT_EQ(copied.exit_code, 0);
        } else {
            platform::copy_file(written, tiff, platform::CopyMode::content_only);
        }
        PageChain chain(tiff);
        ASSERT_EQ(chain.big_tiff(), c.big_tiff);
        c.forge(chain);
        const std::string before = platform::read_file(tiff);
        try {
            duplica_frame0_su_frame1(tiff, kExifTool);
            ADD_FAILURE() << "no error raised";
        } catch (const TiffError& e) {
            std::string says = c.says;
            says.replace(says.find("%s"), 2, tiff);
            EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << e.what();
        }
        for (const LogEntry& e : log_entries()) EXPECT_EQ(e.message.rfind("ExifTool", 0), std::string::npos) << e;
        EXPECT_TRUE(platform::read_file(tiff) == before) << "the TIFF was changed";
        EXPECT_EQ(files_in(dir_), (std::vector<std::string>{"IMG_1.tif", "written.tif"}));
    }
}

// ---- scrivi_tag_in_tiff ------------------------------------------------------

TEST_F(VyrTagTest, RecipeGoesToIfd1WithCrLfAndLeavesIfd0) {
    TiffOptions options;
    options.vyr_tags = {{0, VyrTag::Type::ascii, "{\"stale\": true}"}, {1, VyrTag::Type::ascii, "{}"}};
    const std::string tiff = make(options);
    duplica_frame0_su_frame1(tiff, kExifTool);
    const std::string config = ensure_exiftool_config();
    struct Case {
        std::string recipe, stored;
    };
    const Case cases[] = {
        {"{\n  \"look\": \"città ✓\",\n  \"n\": 1\n}", "{\r\n  \"look\": \"città ✓\",\r\n  \"n\": 1\r\n}"},
        {"{\r\n\"a\": 1\r\n}\n", "{\r\n\"a\": 1\r\n}\r\n"},
        {"one line", "one line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recipe);
        scrivi_tag_in_tiff(tiff, c.recipe, kExifTool, config);
        EXPECT_EQ(test::vyr_tag_on(tiff, 0), std::nullopt);
        const auto tag = test::vyr_tag_on(tiff, 1);
        ASSERT_TRUE(tag);
        EXPECT_EQ(tag->type, TIFF_ASCII);
        EXPECT_EQ(tag->bytes, c.stored + '\0');
        EXPECT_EQ(leggi_tag_da_tiff(tiff), c.stored);
    }
    EXPECT_EQ(test::page_count(tiff), 2);
    EXPECT_TRUE(files_in(tmp_).empty()) << "the recipe file is removed";
    EXPECT_EQ(test::exiftool_value(tiff, "IFD0:Artist"), quenwick::test::kArtist);
}

TEST_F(VyrTagTest, RecipeWriteRunsExifToolWithTheConfigurationFirst) {
    const std::string tiff = make(TiffOptions{});
    const std::string config = ensure_exiftool_config();
    scrivi_tag_in_tiff(tiff, "{}", kExifTool, config);
    std::optional<LogEntry> command;
    for (const LogEntry& e : log_entries()) {
        if (e.message.rfind("ExifTool: ", 0) == 0) command = e;
    }
    ASSERT_TRUE(command);
    const std::string prefix = std::string("ExifTool: ") + kExifTool + " -config " + config +
                               " -overwrite_original -IFD0:VyrNonDestructive= -IFD1:VyrNonDestructive<=" + tmp_;
    EXPECT_EQ(command->message.rfind(prefix, 0), 0u) << command->message;
    EXPECT_TRUE(command->message.ends_with(".txt " + tiff)) << command->message;
}

TEST_F(VyrTagTest, FailedRecipeWriteRaisesAndRemovesTheRecipeFile) {
    const std::string tiff = make(TiffOptions{});
    EXPECT_THROW(scrivi_tag_in_tiff(tiff, "{}", test::fixture_program("probe_child"), ensure_exiftool_config()),
                 ExifToolExitError);
    EXPECT_TRUE(files_in(tmp_).empty());
}

// ---- leggi_tag_da_tiff -------------------------------------------------------

TEST_F(VyrTagTest, ReadGivesTheFirstPageThatCarriesTheTag) {
    using T = VyrTag::Type;
    struct Case {
        const char* name;
        std::vector<VyrTag> tags;
        int extra_pages;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"page 0 wins over page 1", {{0, T::ascii, "zero"}, {1, T::ascii, "one"}}, 0, "zero"},
        {"on page 1 only", {{1, T::ascii, "{\"a\": 1}"}}, 0, "{\"a\": 1}"},
        {"on a later page", {{3, T::ascii, "three"}}, 2, "three"},
        {"empty", {{1, T::ascii, ""}}, 0, ""},
        {"bytes of UTF-8", {{1, T::byte, "citt\xc3\xa0"}}, 0, "citt\xc3\xa0"},
        {"undefined bytes", {{1, T::undefined, "{\r\n}"}}, 0, "{\r\n}"},
        {"no tag", {}, 1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffOptions options;
        options.metadata = false;
        options.extra_pages = c.extra_pages;
        options.vyr_tags = c.tags;
        EXPECT_EQ(leggi_tag_da_tiff(make(options)), c.expected);
    }
}

TEST_F(VyrTagTest, ReadRaisesForBytesThatAreNotUtf8) {
    TiffOptions options;
    options.metadata = false;
    options.vyr_tags = {{1, VyrTag::Type::byte, "{\"a\": \"\xff\xfe\"}"}};
    try {
        leggi_tag_da_tiff(make(options));
        FAIL() << "no error raised";
    } catch (const platform::Error& e) {
        EXPECT_EQ(e.kind(), "EncodingError");
    }
}

TEST_F(VyrTagTest, ReadTakesValuesOfOtherFieldTypesAsTheyAreStored) {
    TiffOptions options;
    options.metadata = false;
    options.vyr_tags = {{1, VyrTag::Type::byte, std::string("\x01\x00\xff\xff\x03\x00\x04\x00", 8)}};
    const std::string tiff = make(options);
    struct Case {
        const char* name;
        std::uint16_t type;
        std::uint32_t count;
        std::string expected;
    };
    const Case cases[] = {
        {"ASCII that is not UTF-8, as Latin-1", TIFF_ASCII, 8, std::string("\x01\x00\xc3\xbf\xc3\xbf\x03\x00\x04", 9)},
        {"SHORT", TIFF_SHORT, 4, "1 65535 3 4"},
        {"SSHORT", TIFF_SSHORT, 4, "1 -1 3 4"},
        {"LONG", TIFF_LONG, 2, "4294901761 262147"},
        {"RATIONAL", TIFF_RATIONAL, 1, "4294901761/262147"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffPatcher p(tiff);
        p.set_type(1, 65006, c.type);
        p.set_count(1, 65006, c.count);
        const std::string forged = at("forged.tif");
        p.save(forged);
        EXPECT_EQ(leggi_tag_da_tiff(forged), c.expected);
    }
    TiffOptions text = options;
    text.vyr_tags = {{1, VyrTag::Type::byte, "hello"}};
    TiffPatcher p(make(text, "text.tif"));
    p.set_type(1, 65006, TIFF_ASCII);  // "hello" with no NUL after it
    p.save(at("unterminated.tif"));
    EXPECT_EQ(leggi_tag_da_tiff(at("unterminated.tif")), "hello");
}

TEST_F(VyrTagTest, ReadRefusesBrokenFilesWithAClearError) {
    TiffOptions options;
    options.metadata = false;
    options.extra_pages = 1;
    options.vyr_tags = {{2, VyrTag::Type::ascii, "a recipe long enough to lie outside its entry"}};
    const std::string tiff = make(options);
    struct Case {
        const char* name;
        std::function<void(TiffPatcher&)> forge;
    };
    const Case cases[] = {
        {"not a TIFF", [](TiffPatcher& p) { p.set_bytes(0, "%PDF"); }},
        {"a loop of pages", [](TiffPatcher& p) { p.set_next_ifd(1, p.ifd_offset(0)); }},
        {"a page beyond the end of the file", [](TiffPatcher& p) { p.set_next_ifd(1, 0x7FFFFFF0); }},
        {"an absurd count", [](TiffPatcher& p) { p.set_count(2, 65006, 0x7FFFFFF0); }},
        {"a value beyond the end of the file", [](TiffPatcher& p) { p.set_value(2, 65006, 0x7FFFFF00); }},
        {"an unknown field type", [](TiffPatcher& p) { p.set_type(2, 65006, 99); }},
        {"cut off", [](TiffPatcher& p) { p.truncate(p.ifd_offset(2) + 20); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffPatcher p(tiff);
        c.forge(p);
        const std::string forged = at("forged.tif");
        p.save(forged);
        try {
            leggi_tag_da_tiff(forged);
            ADD_FAILURE() << "no error raised";
        } catch (const TiffError& e) {
            const std::string where = e.where().function_name();
            EXPECT_EQ(where.find("fail"), std::string::npos) << where;
            EXPECT_EQ(where.find("truncated"), std::string::npos) << where;
            EXPECT_EQ(where.find("lambda"), std::string::npos) << where;
        }
    }
}

TEST_F(VyrTagTest, PreparedFileCarriesTheRecipeWhereThePlugInLooks) {
    TiffOptions options;
    options.bits = 16;
    options.compression = Compression::deflate;
    options.icc_profile = quenwick::test::icc_path("ProPhoto-v4.icc");
    const std::string tiff = make(options);
    duplica_frame0_su_frame1(tiff, kExifTool);
    scrivi_tag_in_tiff(tiff, "{\n  \"Tinta Prismo\": {}\n}", kExifTool, ensure_exiftool_config());
    EXPECT_EQ(leggi_tag_da_tiff(tiff), "{\r\n  \"Tinta Prismo\": {}\r\n}");
    EXPECT_EQ(test::vyr_tag_on(tiff, 0), std::nullopt);
    EXPECT_EQ(test::page_count(tiff), 2);
    EXPECT_EQ(decode_page(tiff, 1).bits, 16);
    EXPECT_EQ(test::icc_profile_of(tiff, 0), platform::read_file(*options.icc_profile));
}

}  // namespace
}  // namespace quenwick::imaging
