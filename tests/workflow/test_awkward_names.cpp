// Whole edits of photos handed over by a relative path whose name ExifTool
// would misread on a plain argument line ("#" at the start, a leading blank)
// and that hold "$" and "@": the real ExifTool, the plug-in simulator as a
// child process. The JPEG must carry the photo's metadata.
#include "workflow_fixture.h"

#include "imaging/exiftool/exiftool.h"

#include <filesystem>

namespace quenwick::workflow {
namespace {

using test::is_jpeg;
using test::kEarlierEdit;
using test::names_in;
using test::saved_recipe;

class AwkwardNames : public test::WorkflowRunTest {
protected:
    // A tag as the real ExifTool reads it back.
    static std::string value(const std::string& file, const std::string& tag) {
        std::string out = imaging::run_exiftool({*core::settings().EXIFTOOL_PATH, "-s3", "-" + tag, file}).out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
};

TEST_F(AwkwardNames, FirstAndLaterEditsOfARelativePathKeepTheMetadataInTheJpeg) {
    const std::filesystem::path ours = std::filesystem::current_path();
    for (const std::string stem : {"#hash @at", " lead $x @y"}) {
        for (const bool earlier_edit : {false, true}) {
            SCOPED_TRACE(stem + (earlier_edit ? ", with a sidecar" : ", first edit"));
            const std::string tiff = stem + ".tif";
            const std::string sidecar = stem + ".json";
            make_photo(photo(tiff));
            if (earlier_edit) platform::write_file(photo(sidecar), kEarlierEdit);

            std::filesystem::current_path(test::fs_path(photos_));
            const WorkflowResult result = run(tiff);
            std::filesystem::current_path(ours);

            EXPECT_EQ(result.text, "done");
            const std::string jpeg = photo(stem + ".jpg");
            ASSERT_TRUE(is_jpeg(jpeg));
            EXPECT_EQ(value(jpeg, "EXIF:Artist"), quenwick::test::kArtist);
            EXPECT_EQ(value(jpeg, "XMP:Title"), quenwick::test::kXmpTitle);
            EXPECT_EQ(platform::read_file(photo(sidecar)),
                      saved_recipe(earlier_edit ? std::optional<std::string>(kEarlierEdit) : std::nullopt,
                                   "Tinta Prismo"));
            EXPECT_EQ(names_in(photos_), (std::vector<std::string>{stem + ".jpg", stem + ".json", tiff}));
            for (const std::string& name : names_in(photos_)) platform::remove_file(photo(name));
        }
    }
    EXPECT_FALSE(log_has("ExifToolArgumentError"));
}

}  // namespace
}  // namespace quenwick::workflow
