// The metadata operations with the real ExifTool on photos whose folder and
// name hold Cyrillic and CJK script or "%" followed by a letter that ExifTool
// would read as a file-name format, and with a temporary folder holding such
// a code: the host's EXIF, IPTC, XMP and colour profile come back after the
// preparation, the recipe lands in the Vyr tag, and the JPEG gets the
// metadata, exactly as for a plain name.
#include "imaging/exiftool/exiftool.h"
#include "imaging/export/jpeg_export.h"
#include "imaging/prepare/vyr_tag.h"

#include "core/unicode.h"
#include "support/data_folder_test.h"
#include "support/real_exiftool.h"
#include "tiff_maker.h"
#include "tiff_probe.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quenwick::imaging {
namespace {

using test::LogEntry;
using test::names_in;
using test::TempDir;

class MetadataPaths : public test::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        exiftool_ = quenwick::test::real_exiftool().value_or(QUENWICK_EXIFTOOL);
    }

    // A photo as the host writes it, made under a plain name and then moved
    // to `path`, so that the maker's own ExifTool run never sees the name.
    void make_photo(const std::string& path) {
        quenwick::test::TiffOptions options;
        options.icc_profile = quenwick::test::icc_path("AdobeCompat-v4.icc");
        const std::string plain = root_ / "plain.tif";
        quenwick::test::make_tiff(plain, options);
        platform::create_directories(platform::parent_path(path));
        platform::replace_file(plain, path);
    }

    TempDir root_;
    std::string exiftool_;
};

TEST_F(MetadataPaths, PreparationAndJpegKeepTheMetadataUnderAnyName) {
    struct Case {
        const char* folder;
        const char* stem;
    };
    const Case cases[] = {
        {"\xd0\xae\xd0\xbb\xd0\xb8\xd1\x8f/\xd0\xa4\xd0\xbe\xd1\x82\xd0\xbe \xe5\x86\x99\xe7\x9c\x9f",
         "\xd1\x81\xd0\xbd\xd0\xb8\xd0\xbc\xd0\xbe\xd0\xba"},  // Юлия/Фото 写真/снимок
        {"100%", "sale 50%d off"},
        {"%d", "100%final"},
        {"plain", "x%2Ey %-3.1lf %s"},
    };
    // The recipe file goes to the temporary folder: one holding a code too.
    const std::string temp = root_ / "tmp %d";
    platform::create_directories(temp);
    quenwick::test::EnvGuard tmpdir("TMPDIR", temp);
    const std::string recipe = "{\n  \"Tinta Prismo\": {\"note\": \"\xd1\x81\xd0\xbd\xd0\xb8\xd0\xbc\xd0\xbe\xd0\xba 50%d\"}\n}";

    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + "/" + c.stem);
        const std::string folder = root_ / c.folder;
        const std::string tiff = platform::join(folder, std::string(c.stem) + ".tif");
        const std::string jpeg = platform::join(folder, std::string(c.stem) + ".jpg");
        make_photo(tiff);
        const std::string profile = test::icc_profile_of(tiff, 0);

        duplica_frame0_su_frame1(tiff, exiftool_);
        scrivi_tag_in_tiff(tiff, recipe, exiftool_, ensure_exiftool_config());

        EXPECT_EQ(test::exiftool_value(tiff, "IFD0:Artist"), quenwick::test::kArtist);
        EXPECT_EQ(test::exiftool_value(tiff, "ExifIFD:DateTimeOriginal"), quenwick::test::kDateTimeOriginal);
        EXPECT_EQ(test::exiftool_value(tiff, "IPTC:Caption-Abstract"), quenwick::test::kIptcCaption);
        EXPECT_EQ(test::exiftool_value(tiff, "XMP-dc:Title"), quenwick::test::kXmpTitle);
        EXPECT_EQ(test::icc_profile_of(tiff, 0), profile);
        EXPECT_EQ(leggi_tag_da_tiff(tiff), core::to_crlf(recipe));

        converti_tiff_jpeg(tiff, jpeg, exiftool_, core::Settings{});
        EXPECT_EQ(test::exiftool_value(jpeg, "EXIF:Artist"), quenwick::test::kArtist);
        EXPECT_EQ(test::exiftool_value(jpeg, "EXIF:DateTimeOriginal"), quenwick::test::kDateTimeOriginal);
        EXPECT_EQ(test::exiftool_value(jpeg, "IPTC:Caption-Abstract"), quenwick::test::kIptcCaption);
        EXPECT_EQ(test::exiftool_value(jpeg, "XMP:Title"), quenwick::test::kXmpTitle);
        EXPECT_FALSE(test::exiftool_value(jpeg, "ICC_Profile:ProfileDescription").empty());

        // The log shows the argument lists the operations build, unchanged.
        const auto logged = log_entries();
        const std::string restore = "ExifTool: " + core::_fmt_cmd({exiftool_, "-overwrite_original", "-tagsFromFile",
                                                                  tiff + ".OrvRun.bak", "-all:all", "--PreviewImage",
                                                                  "--ThumbnailImage", "-ICC_Profile", tiff});
        EXPECT_NE(std::find(logged.begin(), logged.end(), LogEntry{"INFO", restore}), logged.end()) << restore;

        EXPECT_EQ(names_in(folder), (std::vector<std::string>{std::string(c.stem) + ".jpg", std::string(c.stem) + ".tif"}));
        EXPECT_EQ(names_in(temp), std::vector<std::string>{}) << "the recipe file is gone";
        EXPECT_EQ(names_in(core::get_data_dir()), (std::vector<std::string>{"Quenwick.log", "Quenwick.log.lock", "vyr_tag.config"}))
            << "no second name is left behind";
    }
}

}  // namespace
}  // namespace quenwick::imaging
