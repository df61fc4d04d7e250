// The digests of the written pages: the metadata restore must leave them
// as written, and a restore that changes a strip fails the preparation.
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

using StripDigestTest = VyrTagTest;

// ExifTool takes JPEG-compressed strips for a preview image, and a JPEG
// thumbnail page for another; copied with the metadata they would replace
// the new pages' strips. The first preparation and every re-edit after it
// must leave the pixels as they were.
TEST_F(StripDigestTest, TheMetadataRestoreLeavesJpegPagesAsWritten) {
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
TEST_F(StripDigestTest, ARestoreThatChangesTheStripsFailsThePreparation) {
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

}  // namespace
}  // namespace quenwick::imaging
