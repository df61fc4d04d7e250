// The JPEG export as the workflow calls it: the pixels with the profile the
// settings ask for, then the TIFF's metadata copied by the real ExifTool.
#include "imaging/exiftool/exiftool.h"
#include "imaging/export/jpeg_export.h"

#include "jpeg_probe.h"
#include "tiff_maker.h"
#include "tiff_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quenwick::imaging {
namespace {

using ::testing::HasSubstr;
using test::exiftool_value;

// Set by the build. The same program makes the metadata copy and reads the tags back in
// exiftool_value.
constexpr const char* kExifTool = QUENWICK_EXIFTOOL;

// ---- the four cases of sRGB conversion and profile ------------------------

struct ProfileCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // what GoogleTest accepts there: letters, digits and underscores.
    const char* name;
    bool convert;
    const char* source_profile;  // nullptr: none
    // Which profile the JPEG must carry, told apart from `transformed`, which says how its pixels
    // are judged.
    enum class Embedded { builtin_srgb, source, none } embedded;
    // True compares the pixels with tificc's output, false with the fixture's pattern merely
    // reduced to 8 bits.
    bool transformed;
    // True expects kNoProfileWarning once and no other warning; false expects none at all.
    bool warning;
};

// WithParamInterface adds just the parameter, since JpegExportTest already is a GoogleTest
// fixture.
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
    core::Settings settings;
    settings.CONVERT_TO_SRGB = c.convert;

    converti_tiff_jpeg(tiff, jpeg, kExifTool, settings);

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

// The first four rows cross the setting with the presence of a profile. Asking for sRGB without a
// profile is the one combination that warns, and its pixels stay untransformed.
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

// ---- pages, files and the metadata copy -----------------------------------

TEST_F(JpegExportTest, MetadataIsCopiedWithoutTheTiffsProfile) {
    for (const bool convert : {true, false}) {
        SCOPED_TRACE(convert ? "converted" : "not converted");
        TiffOptions options;
        options.icc_profile = icc("ProPhoto-v4.icc");
        const std::string tiff = make(options, convert ? "-dash.tif" : "plain.tif");
        const std::string jpeg = dir_ / (convert ? "-dash.jpg" : "plain.jpg");
        core::Settings settings;
        settings.CONVERT_TO_SRGB = convert;

        converti_tiff_jpeg(tiff, jpeg, kExifTool, settings);

        EXPECT_EQ(exiftool_value(jpeg, "EXIF:Artist"), test::kArtist);
        EXPECT_EQ(exiftool_value(jpeg, "EXIF:Make"), test::kMake);
        EXPECT_EQ(exiftool_value(jpeg, "EXIF:DateTimeOriginal"), test::kDateTimeOriginal);
        EXPECT_EQ(exiftool_value(jpeg, "IPTC:Caption-Abstract"), test::kIptcCaption);
        EXPECT_EQ(exiftool_value(jpeg, "XMP:Title"), test::kXmpTitle);
        EXPECT_EQ(without_date(read_jpeg(jpeg).icc),
                  without_date(convert ? builtin_srgb() : platform::read_file(icc("ProPhoto-v4.icc"))));
        // The command as the log shows it: the metadata goes into the JPEG's
        // temporary file, which is whole before it takes the JPEG's name.
        // Paths that begin with "-" reach ExifTool as paths, not options.
        const std::string command = std::string("ExifTool: ") + kExifTool +
                                    " -overwrite_original -tagsFromFile " + path_argument(tiff) +
                                    " --icc_profile:all " + path_argument(jpeg) + ".Quenwick-";
        const auto all = log_entries();
        EXPECT_EQ(std::count_if(all.begin(), all.end(),
                                [&](const LogEntry& e) {
                                    return e.level == "INFO" && e.message.starts_with(command) &&
                                           e.message.ends_with(".tmp") && e.message.size() == command.size() + 20;
                                }),
                  1);
    }
}

// A run killed while ExifTool wrote the metadata leaves the JPEG's
// temporary file and ExifTool's working file of it (or, from a version that
// wrote into the JPEG under its name, ExifTool's working file of that).
TEST_F(JpegExportTest, WorkingFilesLeftByAKilledRunAreRemovedByTheNextExport) {
    const std::string tiff = make(TiffOptions{});
    const std::string jpeg = dir_ / "out.jpg";
    const std::string temporary = jpeg + ".Quenwick-0123456789abcdef.tmp";
    platform::write_file(jpeg, "an older JPEG");
    platform::write_file(jpeg + "_exiftool_tmp", "half a JPEG");
    platform::write_file(temporary, "a JPEG without its metadata");
    platform::write_file(temporary + "_exiftool_tmp", "half a JPEG");
    converti_tiff_jpeg(tiff, jpeg, kExifTool, core::Settings{});
    EXPECT_EQ(exiftool_value(jpeg, "EXIF:Artist"), test::kArtist);
    EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"in.tif", "out.jpg"}));
    EXPECT_EQ(count_entries("WARNING", "Removed " + jpeg + "_exiftool_tmp, left by an interrupted ExifTool run"), 1);
    for (const std::string& leftover : {temporary, temporary + "_exiftool_tmp"})
        EXPECT_EQ(count_entries("WARNING", "Removed " + leftover + ", left by an interrupted JPEG export"), 1);
}

// A JPEG without its metadata never takes the JPEG's name: a failed copy
// leaves no new JPEG, an older one as it was, and no temporary file.
TEST_F(JpegExportTest, AFailedMetadataCopyLeavesNoJpegAndAnOlderOneAsItWas) {
    TiffOptions options;
    options.metadata = false;
    const std::string tiff = make(options);
    const std::string jpeg = dir_ / "out.jpg";
    for (const bool older : {false, true}) {
        SCOPED_TRACE(older ? "an older JPEG" : "no older JPEG");
        if (older) platform::write_file(jpeg, "an older JPEG, complete");
        // An ExifTool that exits with 1.
        EXPECT_THROW(converti_tiff_jpeg(tiff, jpeg, test::fixture_program("failing_tool"), core::Settings{}), ExifToolExitError);
        if (older) {
            EXPECT_EQ(platform::read_file(jpeg), "an older JPEG, complete");
            EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"in.tif", "out.jpg"}));
        } else {
            EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"in.tif"}));
        }
    }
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
        ASSERT_NO_FATAL_FAILURE(test::copy_tiff(written, tiff, c.big_tiff));
        test::PageChain chain(tiff);
        chain.link(c.page, c.outside ? std::uint64_t{1} << 40 : chain.directory(0));
        const std::string message = expect_export_refused([&] { converti_tiff_jpeg(tiff, jpeg, kExifTool, core::Settings{}); },
                                                          dir_.path(), {"in.tif", "written.tif"});
        const std::string page = c.outside ? std::to_string(c.page + 1) : std::to_string(c.page);
        EXPECT_THAT(message, HasSubstr("page " + page + " of '" + tiff + "' is damaged: "));
        EXPECT_THAT(message, HasSubstr(c.outside ? "lies outside the file" : "so the chain of pages loops"));
    }
    for (const LogEntry& e : log_entries()) EXPECT_EQ(e.message.rfind("ExifTool", 0), std::string::npos) << e;
}

}  // namespace
}  // namespace quenwick::imaging
