// The colour conversion: a wide-gamut profile really transformed, and an
// error of Little CMS named where it was raised.
#include "imaging/export/jpeg_pipeline.h"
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

using PixelConvertTest = JpegExportTest;

TEST_F(PixelConvertTest, ConvertedPixelsDifferFromThePlainOnesForAWideGamutProfile) {
    // Guards the tolerance above: with ProPhoto primaries the transform moves
    // the colours far more than the JPEG's own error.
    TiffOptions options;
    options.width = 96;
    options.height = 64;
    options.icc_profile = icc("ProPhoto-v4.icc");
    const std::string tiff = make(options);
    write_jpeg_from_tiff(tiff, dir_ / "out.jpg", 96, true);
    const Image out = read_jpeg(dir_ / "out.jpg");
    EXPECT_LT(error_after_jpeg(out, tificc_reference(dir_, tiff)), kJpegTolerance);
    EXPECT_GT(error_after_jpeg(out, plain_pattern(options)), 5 * kJpegTolerance);
}

TEST_F(PixelConvertTest, AColourErrorNamesTheLineThatRaisedIt) {
    PageLayout layout;
    layout.width = layout.height = 1;
    try {
        SrgbTransform transform(std::string(300, '\x17'), layout);
        ADD_FAILURE() << "no error raised";
    } catch (const ColorError& e) {
        EXPECT_THAT(e.where().function_name(), HasSubstr("SrgbTransform::SrgbTransform"));
        EXPECT_THAT(e.where().file_name(), HasSubstr("pixel_convert.cpp"));
        EXPECT_THAT(e.what(), HasSubstr("the TIFF's ICC profile cannot be read"));
    }
}

}  // namespace
}  // namespace quenwick::imaging
