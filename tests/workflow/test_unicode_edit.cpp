// A whole edit of a photo whose folder and name are Cyrillic and CJK, by a
// user whose data folder (and so ExifTool's configuration) lies under a
// Cyrillic name: real ExifTool, the plug-in simulator as a child process.
#include "workflow_fixture.h"

#include "imaging/exiftool/exiftool.h"
#include "support/real_exiftool.h"

namespace quenwick::workflow {
namespace {

using test::is_jpeg;
using test::kEarlierEdit;
using test::names_in;
using test::saved_recipe;

class UnicodeEdit : public test::WorkflowRunTest {
protected:
    void SetUp() override {
        WorkflowRunTest::SetUp();
        const std::string user = "\xd0\xae\xd0\xbb\xd0\xb8\xd1\x8f";  // Юлия
        platform::set_env("LOCALAPPDATA", tmp_ / platform::join(user, platform::join("AppData", "Local")));
        core::setup_logging(true);  // the log moves there too
        if (const auto exiftool = quenwick::test::real_exiftool()) core::settings().EXIFTOOL_PATH = *exiftool;
    }

    // A tag as the real ExifTool reads it back.
    static std::string value(const std::string& file, const std::string& tag) {
        std::string out = imaging::run_exiftool({*core::settings().EXIFTOOL_PATH, "-s3", "-" + tag, file}).out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
};

TEST_F(UnicodeEdit, KeepsTheMetadataAndProfileWritesTheTagAndMakesTheJpeg) {
    // Юлия/Фото 写真/снимок 写真.tif
    const std::string folder =
        dir_ / platform::join("\xd0\xae\xd0\xbb\xd0\xb8\xd1\x8f", "\xd0\xa4\xd0\xbe\xd1\x82\xd0\xbe \xe5\x86\x99\xe7\x9c\x9f");
    const std::string stem = "\xd1\x81\xd0\xbd\xd0\xb8\xd0\xbc\xd0\xbe\xd0\xba \xe5\x86\x99\xe7\x9c\x9f";
    const std::string tiff = platform::join(folder, stem + ".tif");
    const std::string sidecar = platform::join(folder, stem + ".json");
    const std::string jpeg = platform::join(folder, stem + ".jpg");
    platform::create_directories(folder);
    make_photo(tiff);
    platform::write_file(sidecar, kEarlierEdit);

    const WorkflowResult result = run(tiff);

    ASSERT_TRUE(result.ok) << result.text;
    EXPECT_EQ(result.text, "done");
    // The plug-in found the earlier edit in the tag of the prepared TIFF.
    ASSERT_TRUE(record());
    EXPECT_EQ(record()->find("tag")->as_string(), core::to_crlf(kEarlierEdit));
    EXPECT_EQ(platform::read_file(sidecar), saved_recipe(kEarlierEdit, "Tinta Prismo"));
    // The simulator copies the metadata from the TIFF it was handed: what it
    // saved has the host's metadata and profile only if the preparation kept them.
    EXPECT_EQ(value(tiff, "IFD0:Artist"), quenwick::test::kArtist);
    EXPECT_EQ(value(tiff, "XMP-dc:Title"), quenwick::test::kXmpTitle);
    EXPECT_FALSE(value(tiff, "ICC_Profile:ProfileDescription").empty());

    ASSERT_TRUE(is_jpeg(jpeg));
    EXPECT_EQ(value(jpeg, "EXIF:Artist"), quenwick::test::kArtist);
    EXPECT_EQ(value(jpeg, "EXIF:DateTimeOriginal"), quenwick::test::kDateTimeOriginal);
    EXPECT_EQ(value(jpeg, "IPTC:Caption-Abstract"), quenwick::test::kIptcCaption);
    EXPECT_EQ(value(jpeg, "XMP:Title"), quenwick::test::kXmpTitle);
    EXPECT_FALSE(value(jpeg, "ICC_Profile:ProfileDescription").empty());

    EXPECT_EQ(names_in(folder), (std::vector<std::string>{stem + ".jpg", stem + ".json", stem + ".tif"}));
    EXPECT_TRUE(platform::is_regular_file(platform::join(core::get_data_dir(), "vyr_tag.config")));
    EXPECT_TRUE(core::get_data_dir().find("\xd0\xae\xd0\xbb\xd0\xb8\xd1\x8f") != std::string::npos);
}

}  // namespace
}  // namespace quenwick::workflow
