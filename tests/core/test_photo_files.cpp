// The names of the files beside the photo, each made from the photo's path.
#include "core/photo_files.h"

#include "platform/platform.h"

#include <gtest/gtest.h>

#include <string>

namespace quenwick::core {
namespace {

// The expected names are given within the photo's folder: the separator
// that joins them is the platform's.
struct NamesCase {
    std::string folder, name, stem, extension, sidecar, orv_export;
};

TEST(PhotoFiles, NamesComeFromFolderStemAndExtensionAsWritten) {
    const std::string long_stem(240, 'a');
    const NamesCase cases[] = {
        {"/p", "IMG_1.tif", "IMG_1", ".tif", "IMG_1.json", "IMG_1_ORV.tif"},
        {"/p", "IMG_1.TIFF", "IMG_1", ".TIFF", "IMG_1.json", "IMG_1_ORV.TIFF"},
        // An export handed over again gets an export of its own.
        {"/p", "IMG_1_ORV.tif", "IMG_1_ORV", ".tif", "IMG_1_ORV.json", "IMG_1_ORV_ORV.tif"},
        // Only the last dot starts the extension.
        {"/p", "trip.2024.v2.tif", "trip.2024.v2", ".tif", "trip.2024.v2.json", "trip.2024.v2_ORV.tif"},
        // A dot that starts the name starts no extension.
        {"/p", ".tif", ".tif", "", ".tif.json", ".tif_ORV"},
        {"", "IMG_1.tif", "IMG_1", ".tif", "IMG_1.json", "IMG_1_ORV.tif"},
        {"/p", long_stem + ".tif", long_stem, ".tif", long_stem + ".json", long_stem + "_ORV.tif"},
    };
    for (const NamesCase& c : cases) {
        const std::string photo = platform::join(c.folder, c.name);
        SCOPED_TRACE(photo);
        const PhotoNames names = photo_names(photo);
        EXPECT_EQ(names.folder, c.folder);
        EXPECT_EQ(names.stem, c.stem);
        EXPECT_EQ(names.extension, c.extension);
        EXPECT_EQ(names.sidecar, platform::join(c.folder, c.sidecar));
        EXPECT_EQ(names.orv_export, platform::join(c.folder, c.orv_export));
    }
}

TEST(PhotoFiles, JpegTakesTheResultsStemAndTheOrvSuffixOnlyOnce) {
    struct Case {
        std::string result;
        bool add_orv;
        std::string jpeg;
    };
    const Case cases[] = {
        {"IMG_1.tif", false, "IMG_1.jpg"},
        {"IMG_1.TIFF", true, "IMG_1_ORV.jpg"},
        {"IMG_1_ORV.tif", false, "IMG_1_ORV.jpg"},
        {"IMG_1_ORV.tif", true, "IMG_1_ORV.jpg"},
        {"trip.2024.tif", true, "trip.2024_ORV.jpg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        EXPECT_EQ(jpeg_of("/p", platform::join("/p", c.result), c.add_orv), platform::join("/p", c.jpeg));
    }
}

TEST(PhotoFiles, BackupAndWorkingFilesKeepTheWholeNameOfTheTiff) {
    EXPECT_EQ(backup_of("/p/IMG_1.TIFF"), "/p/IMG_1.TIFF.Quenwick.bak");
    EXPECT_EQ(kept_backup_name("/p/IMG_1.tif.Quenwick.bak", 2), "/p/IMG_1.tif.Quenwick.bak.2");
    EXPECT_EQ(preparation_backup_of("/p/a.b.tif"), "/p/a.b.tif.OrvRun.bak");
    EXPECT_EQ(exiftool_temporary_of("/p/a.b.tif"), "/p/a.b.tif_exiftool_tmp");
    EXPECT_EQ(preparation_temporary_of("/p/a.b.tif"), "/p/a.b.tif.OrvRun.tmp");
}

TEST(PhotoFiles, JpegTemporaryFitsInAFileNameAndIsRecognisedAsTheJpegsOwn) {
    const std::string long_name = std::string(211, 'x') + "\xC3\xA9" + "_ORV.jpg";  // a two-byte character at the cut
    struct Case {
        std::string jpeg_name, temporary_name;
    };
    const Case cases[] = {
        {"IMG_1.jpg", "IMG_1.jpg.Quenwick-fedcba9876543210.tmp"},
        {"IMG_1_ORV.jpg", "IMG_1_ORV.jpg.Quenwick-fedcba9876543210.tmp"},
        // 255 - 13 - 30 bytes of the name would be kept (ExifTool's working
        // file adds 13), but the cut would split the two-byte character: it
        // falls before it.
        {long_name, std::string(211, 'x') + ".Quenwick-fedcba9876543210.tmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jpeg_name);
        const std::string temporary = jpeg_temporary_of(platform::join("/p", c.jpeg_name), "fedcba9876543210");
        EXPECT_EQ(temporary, platform::join("/p", c.temporary_name));
        EXPECT_LE(exiftool_temporary_of(c.temporary_name).size(), 255u);
        EXPECT_TRUE(is_jpeg_temporary_of(c.temporary_name, c.jpeg_name));
    }
    EXPECT_FALSE(is_jpeg_temporary_of("IMG_2.jpg.Quenwick-fedcba9876543210.tmp", "IMG_1.jpg"));
    EXPECT_FALSE(is_jpeg_temporary_of("IMG_1.jpg.Quenwick-FEDCBA9876543210.tmp", "IMG_1.jpg"));
    EXPECT_FALSE(is_jpeg_temporary_of("IMG_1.jpg.Quenwick-fedcba987654321.tmp", "IMG_1.jpg"));
    EXPECT_FALSE(is_jpeg_temporary_of("IMG_1.jpg.Quenwick-fedcba9876543210.tmp.x", "IMG_1.jpg"));
}

}  // namespace
}  // namespace quenwick::core
