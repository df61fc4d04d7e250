// The fixture of the preparation's tests: a photo folder and a temporary
// folder of the test's own, TIFFs from the fixture maker or rewritten by
// libtiff's tiffcp, and the log read back.
#pragma once

#include "support/data_folder_test.h"
#include "tiff_probe.h"

#include "core/retry.h"
#include "imaging/prepare/vyr_tag.h"
#include "imaging/tiff/tiff_io.h"
#include "platform/platform.h"
#include "tiff_maker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quenwick::imaging {

using quenwick::test::Color;
using quenwick::test::Compression;
using quenwick::test::EnvGuard;
using quenwick::test::TiffOptions;
using quenwick::test::VyrTag;
using ::testing::HasSubstr;
using test::decode_page;
using test::LogEntry;
using test::TempDir;
using test::TiffPatcher;

inline constexpr const char* kExifTool = QUENWICK_EXIFTOOL;

inline std::vector<std::string> files_in(const std::string& dir) {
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

    // Prepares `tiff`, which must be refused with a TiffError that leaves it
    // byte for byte as it was, and nothing in the photo folder but `left`.
    // Returns the error, or nothing (and a failure) when none was raised.
    std::optional<TiffError> expect_preparation_refused(const std::string& tiff,
                                                        const std::vector<std::string>& left = {"IMG_1.tif"}) {
        const std::string before = platform::read_file(tiff);
        std::optional<TiffError> refused;
        try {
            duplica_frame0_su_frame1(tiff, kExifTool);
            ADD_FAILURE() << "no error raised";
        } catch (const TiffError& e) {
            refused = e;
        }
        EXPECT_TRUE(platform::read_file(tiff) == before) << "the TIFF was changed";
        EXPECT_EQ(files_in(dir_), left);
        return refused;
    }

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

}  // namespace quenwick::imaging
