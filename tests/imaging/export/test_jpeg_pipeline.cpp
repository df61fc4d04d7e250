// The pixel export's own file handling and encoding: the profile it embeds,
// the JPEG moved into place only once complete, its temporary files, the
// encoder's quality, and bad input that must leave an earlier JPEG alone.
#include "imaging/export/jpeg_pipeline.h"
#include "imaging/export/jpeg_writer.h"
#include "imaging/export/pixel_convert.h"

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

using JpegPipelineTest = JpegExportTest;

using test::patch_ifd0;

// Both rounds switch conversion off, so the expected pixels are the plain pattern each time and
// only the embedded profile differs.
TEST_F(JpegPipelineTest, AGreyProfileIsNotEmbeddedInTheRgbJpeg) {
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
        // The sGrey round expects an empty profile; the AdobeCompat round expects the profile file
        // byte for byte, so even a rewritten header would show.
        EXPECT_EQ(out.icc, std::string(profile) == "sGrey-v4.icc" ? "" : platform::read_file(icc(profile)));
        EXPECT_LT(error_after_jpeg(out, plain_pattern(options)), kJpegTolerance);
    }
}

TEST_F(JpegPipelineTest, AnExistingJpegIsReplacedAndNoTemporaryFileStays) {
    TiffOptions options;
    options.metadata = false;
    const std::string tiff = make(options);
    const std::string jpeg = dir_ / "in.jpg";
    // The old content cannot be decoded, so reading a JPEG of the right width afterwards proves
    // that it was replaced.
    platform::write_file(jpeg, "an older export that is not even a JPEG");
    write_jpeg_from_tiff(tiff, jpeg, 96, true);
    EXPECT_EQ(read_jpeg(jpeg).width, options.width);
    // The whole listing is compared, so a temporary file under whatever name would show up as a
    // third entry.
    EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"in.jpg", "in.tif"}));
}

TEST_F(JpegPipelineTest, QualityOutsideOneToHundredIsClampedByTheEncoder) {
    TiffOptions options;
    options.metadata = false;
    const std::string tiff = make(options);
    // Encodes the same TIFF at the given quality into a file of its own, such as q150.jpg, and
    // returns its bytes, so that equal results mean the same effective quality.
    auto bytes_at = [&](int quality) {
        const std::string jpeg = dir_ / ("q" + std::to_string(quality) + ".jpg");
        write_jpeg_from_tiff(tiff, jpeg, quality, false);
        return platform::read_file(jpeg);
    };
    EXPECT_EQ(bytes_at(150), bytes_at(100));
    EXPECT_EQ(bytes_at(-3), bytes_at(1));
    // Without this check, an encoder that ignored the quality altogether would pass the two
    // comparisons above.
    EXPECT_NE(bytes_at(100), bytes_at(1));
}

// ---- bad input ---------------------------------------------------------------

struct BadInput {
    const char* name;
    // Runs on the finished TIFF just before the export. The two profile cases leave it empty,
    // because their fault is already built in through the options.
    std::function<void(const std::string& tiff)> spoil;
    const char* kind;
    // ExifTool's rewrite puts the directory before the pixel data, so that
    // cutting the file short leaves a readable directory.
    bool metadata = false;
};

TEST_F(JpegPipelineTest, BadInputRaisesAndLeavesAnEarlierJpegAlone) {
    const std::vector<BadInput> cases = {
        {"truncated", [](const std::string& tiff) {
             // Metadata is off here, so the directory has not been moved to the front and is lost
             // with the second half.
             const std::string bytes = platform::read_file(tiff);
             platform::write_file(tiff, bytes.substr(0, bytes.size() / 2));
         }, "TiffError"},
        {"pixel data cut short", [](const std::string& tiff) {
             // With the directory at the front, 60% of the file still opens as a TIFF, and the
             // error has to come from reading the pixels.
             const std::string bytes = platform::read_file(tiff);
             platform::write_file(tiff, bytes.substr(0, bytes.size() * 6 / 10));
         }, "TiffError", true},
        {"corrupt compressed data", [](const std::string& tiff) {
             std::string bytes = platform::read_file(tiff);
             // Overwrites the second quarter of the file, bytes 1000 to 1999 of 4000, so the
             // header at the start and whatever lies in the second half stay intact.
             for (std::size_t i = bytes.size() / 4; i < bytes.size() / 2; ++i) bytes[i] = static_cast<char>(i * 131);
             platform::write_file(tiff, bytes);
         }, "TiffError"},
        {"size far beyond the data", [](const std::string& tiff) {
             // 60000 still fits the 16 bits that JPEG gives a side, so the missing data is to be
             // reported as a TiffError, not the size as a JpegError.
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
    // 300 bytes are more than the 128 of an ICC header, so the profile is not merely too short; it
    // lacks the signature that a header must carry.
    platform::write_file(bogus_icc, std::string(300, '\x17'));
    for (const BadInput& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each case keeps the listing at the end free of files from earlier
        // cases.
        TempDir folder;
        TiffOptions options;
        options.width = 1500;  // a dozen bands, read by several workers
        options.height = 1200;
        options.bits = 16;
        options.compression = Compression::deflate;
        options.metadata = c.metadata;
        options.icc_profile = icc("AdobeCompat-v4.icc");
        // These two comparisons must match the names in the table. If a case is renamed only
        // there, it gets the good profile and ends in "no error raised".
        if (std::string(c.name) == "unreadable ICC profile") options.icc_profile = bogus_icc;
        if (std::string(c.name) == "profile of the wrong colour space") options.icc_profile = icc("sGrey-v4.icc");
        const std::string tiff = folder / "in.tif";
        test::make_tiff(tiff, options);
        c.spoil(tiff);
        const std::string jpeg = folder / "in.jpg";
        platform::write_file(jpeg, "earlier export");

        try {
            write_jpeg_from_tiff(tiff, jpeg, 96, true);
            // Records the failure without leaving the test, so the checks on the earlier JPEG
            // below still run.
            ADD_FAILURE() << "no error raised";
        } catch (const platform::Error& e) {
            // The kind is compared rather than the message, so error texts can be reworded without
            // touching the table.
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            EXPECT_STRNE(e.what(), "");
        }
        EXPECT_EQ(platform::read_file(jpeg), "earlier export");
        EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"in.jpg", "in.tif"}));
    }
}

TEST_F(JpegPipelineTest, TemporaryFilesOfThisJpegLeftByAKilledRunAreRemoved) {
    TiffOptions options;
    options.metadata = false;
    const std::string tiff = make(options);
    const std::string jpeg = dir_ / "out.jpg";
    // A leftover is the JPEG's full name, ".Quenwick-", exactly 16 lowercase hex digits and
    // ".tmp". The near misses below break one part at a time: 15 or 17 digits, a "g", a longer
    // ending, another file's name.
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
    // Its name fits the pattern completely, so only its being a folder can save it from removal.
    platform::create_directories(dir_ / "out.jpg.Quenwick-00000000aaaaaaaa.tmp");  // a folder is not ours

    write_jpeg_from_tiff(tiff, jpeg, 96, false);

    std::vector<std::string> expected = others;
    expected.insert(expected.end(), {"in.tif", "out.jpg", "out.jpg.Quenwick-00000000aaaaaaaa.tmp"});
    // Comparing vectors depends on order, so the expected names are sorted to match the listing.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir_.path()), expected);
    EXPECT_EQ(read_jpeg(jpeg).width, options.width);
    for (const std::string& name : leftovers) {
        // Exactly one warning with the full path is expected per file, so both a silent removal
        // and a repeated message fail.
        EXPECT_EQ(count_entries("WARNING", "Removed " + (dir_ / name) + ", left by an interrupted JPEG export"), 1);
    }
}

TEST_F(JpegPipelineTest, AJpegThatCannotBeWrittenRaisesTheFileSystemError) {
    TiffOptions options;
    options.metadata = false;
    const std::string tiff = make(options);
    // The TIFF is good and only the target's folder is missing, so the error must come from the
    // output side, and the export must not create the folder itself.
    EXPECT_THROW(write_jpeg_from_tiff(tiff, platform::join(dir_ / "no such folder", "out.jpg"), 96, true),
                 platform::FileSystemError);
}


}  // namespace
}  // namespace quenwick::imaging
