// The two-page preparation, the recipe write and the recipe read, on real
// TIFFs made by the TIFF maker (or forged from them), with the real ExifTool.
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

// ---- duplica_frame0_su_frame1 ------------------------------------------------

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
        ASSERT_NO_FATAL_FAILURE(test::copy_tiff(written, tiff, c.big_tiff));
        PageChain chain(tiff);
        ASSERT_EQ(chain.big_tiff(), c.big_tiff);
        c.forge(chain);
        if (const auto e = expect_preparation_refused(tiff, {"IMG_1.tif", "written.tif"})) {
            std::string says = c.says;
            says.replace(says.find("%s"), 2, tiff);
            EXPECT_THAT(e->what(), HasSubstr(says));
        }
        for (const LogEntry& e : log_entries()) EXPECT_EQ(e.message.rfind("ExifTool", 0), std::string::npos) << e;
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
