// The ExifTool runner: where ExifTool is looked for, the configuration file,
// and what one run logs and raises. The runs use probe_child in ExifTool's
// place, a program that prints, sleeps and exits as told, so that these
// tests also run under Wine.
#include "imaging/exiftool.h"

#include "support/data_folder_test.h"

#include "core/log.h"
#include "core/settings.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <chrono>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace quenwick::imaging {
namespace {

using test::LogEntry;
using test::fixture_program;
using test::TempDir;

#ifdef _WIN32
constexpr const char* kExifToolName = "exiftool.exe";
#else
constexpr const char* kExifToolName = "exiftool";
#endif

void make_program(const std::string& path) {
    platform::write_file(path, "#!/bin/sh\nexit 0\n");
#ifndef _WIN32
    ::chmod(path.c_str(), 0755);
#endif
}

class FindExifTool : public test::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        platform::create_directories(app_dir_);
        platform::create_directories(path_dir_);
        path_.emplace("PATH", path_dir_);
    }
    void TearDown() override {
        path_.reset();
        LoggedTest::TearDown();
    }
    TempDir root_;
    std::string app_dir_ = root_ / "app";
    std::string path_dir_ = root_ / "on-path";
    std::optional<quenwick::test::EnvGuard> path_;
};

TEST_F(FindExifTool, PrefersTheCopyBesideTheProgramOverTheConfiguredOne) {
    make_program(platform::join(app_dir_, kExifToolName));
    make_program(root_ / "configured-exiftool");
    core::settings().EXIFTOOL_PATH = root_ / "configured-exiftool";
    EXPECT_EQ(find_exiftool_from(app_dir_), platform::join(app_dir_, kExifToolName));
}

TEST_F(FindExifTool, TakesTheConfiguredPathOnlyWhenItNamesARegularFile) {
    make_program(root_ / "configured");
    platform::create_directories(root_ / "a-folder");
    // A folder of ExifTool's name beside the program does not count either.
    platform::create_directories(platform::join(app_dir_, kExifToolName));
    struct Case {
        std::optional<std::string> configured;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {root_ / "configured", root_ / "configured"},
        {root_ / "a-folder", std::nullopt},
        {root_ / "missing", std::nullopt},
        {std::string(), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured.value_or("(absent)"));
        core::settings().EXIFTOOL_PATH = c.configured;
        EXPECT_EQ(find_exiftool_from(app_dir_), c.expected);
    }
    EXPECT_TRUE(log_entries().empty()) << "finding ExifTool logs nothing";
}

TEST_F(FindExifTool, UsesTheConfiguredPathWhenNothingIsBesideTheRealProgram) {
    // The test program's own folder holds no ExifTool, so the search of the
    // real program ends at the configured path, before any PATH lookup.
    make_program(root_ / "configured");
    make_program(platform::join(path_dir_, kExifToolName));
    core::settings().EXIFTOOL_PATH = root_ / "configured";
    EXPECT_EQ(find_exiftool(), root_ / "configured");
}

#ifndef _WIN32
TEST_F(FindExifTool, FallsBackToAnExecutableExifToolOnThePath) {
    const std::string first = root_ / "first";
    const std::string second = root_ / "second";
    platform::create_directories(first);
    platform::create_directories(second);
    platform::write_file(platform::join(first, "exiftool"), "not executable");
    make_program(platform::join(second, "exiftool"));
    platform::set_env("PATH", ":" + first + "::" + second);
    EXPECT_EQ(find_exiftool_from(app_dir_), platform::join(second, "exiftool"));

    make_program(root_ / "configured");
    core::settings().EXIFTOOL_PATH = root_ / "configured";
    EXPECT_EQ(find_exiftool_from(app_dir_), root_ / "configured") << "the configured path comes before PATH";

    core::settings().EXIFTOOL_PATH.reset();
    platform::set_env("PATH", first);
    EXPECT_EQ(find_exiftool_from(app_dir_), std::nullopt);
}
#endif

// The configuration file, as ExifTool must find it on disk.
constexpr std::string_view kConfigOnDisk =
    "%Image::ExifTool::UserDefined = (\r\n"
    "    'Image::ExifTool::Exif::Main' => {\r\n"
    "        0xFDEE => {\r\n"
    "            Name => 'VyrNonDestructive',\r\n"
    "            Writable => 'string',\r\n"
    "            WriteGroup => 'IFD1',\r\n"
    "        },\r\n"
    "    },\r\n"
    ");\r\n"
    "1;\r\n";

using ExifToolConfig = test::LoggedTest;

TEST_F(ExifToolConfig, IsCreatedInTheDataFolderWithTheTenLinesInCrLf) {
    const std::string path = ensure_exiftool_config();
    EXPECT_EQ(path, platform::join(core::get_data_dir(), "vyr_tag.config"));
    const std::string bytes = platform::read_file(path);
    EXPECT_EQ(bytes, kConfigOnDisk);
    EXPECT_EQ(bytes.size(), 236u);
    EXPECT_NE(bytes.find(std::string("Name => '") + CUSTOM_TAG_NAME + "'"), std::string::npos);
}

TEST_F(ExifToolConfig, AnExistingFileIsNeverRewritten) {
    const std::string path = ensure_exiftool_config();
    platform::write_file(path, "# the user's own\n1;\n");
    EXPECT_EQ(ensure_exiftool_config(), path);
    EXPECT_EQ(platform::read_file(path), "# the user's own\n1;\n");
}

TEST_F(ExifToolConfig, AFolderInTheWayIsAFileSystemError) {
    platform::create_directories(platform::join(core::get_data_dir(), "vyr_tag.config"));
    EXPECT_THROW(ensure_exiftool_config(), platform::FileSystemError);
}

// Outputs with line ends go through hex, so that the logged command line
// holds none.
std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

class RunExifTool : public test::LoggedTest {
protected:
    std::vector<std::string> probe(std::vector<std::string> args) {
        args.insert(args.begin(), fixture_program("probe_child"));
        return args;
    }
    LogEntry command_line(const std::vector<std::string>& args) { return {"INFO", "ExifTool: " + core::_fmt_cmd(args)}; }
};

TEST_F(RunExifTool, LogsCommandOutputsAndSuccessInOrder) {
    const auto args = probe({"--out-hex", hex("  1 image files updated\r\n"), "--err-hex", hex("Warning: [minor] odd\r")});
    ExifToolRun run = run_exiftool(args);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "  1 image files updated\n") << "decoded with LF line ends, untrimmed";
    EXPECT_EQ(run.err, "Warning: [minor] odd\n");
    EXPECT_EQ(log_entries(), (std::vector<LogEntry>{
                             command_line(args),
                             {"DEBUG", "ExifTool stdout: 1 image files updated"},
                             {"DEBUG", "ExifTool stderr: Warning: [minor] odd"},
                             {"INFO", "ExifTool OK (exit 0)"},
                         }));
}

TEST_F(RunExifTool, BlankOutputWritesNoDebugLine) {
    const auto args = probe({"--out-hex", hex(" \r\n\n\t"), "--err-hex", hex("\r")});
    run_exiftool(args);
    EXPECT_EQ(log_entries(), (std::vector<LogEntry>{command_line(args), {"INFO", "ExifTool OK (exit 0)"}}));
}

TEST_F(RunExifTool, NonZeroExitLogsTheOutputThenTheCodeAndRaises) {
    const auto args = probe({"--err-hex", hex("Error: File not found - x.tif\n"), "--exit", "1"});
    try {
        run_exiftool(args);
        FAIL() << "no error raised";
    } catch (const ExifToolExitError& e) {
        EXPECT_EQ(e.kind(), "ExifToolExitError");
        EXPECT_EQ(e.exit_code(), 1);
        EXPECT_EQ(e.args(), args);
        EXPECT_EQ(std::string(e.what()), "ExifTool exited with code 1: " + core::_fmt_cmd(args));
        EXPECT_EQ(e.err(), "Error: File not found - x.tif\n");
        EXPECT_EQ(e.out(), "");
    }
    EXPECT_EQ(log_entries(), (std::vector<LogEntry>{
                             command_line(args),
                             {"DEBUG", "ExifTool stderr: Error: File not found - x.tif"},
                             {"ERROR", "ExifTool exit code 1"},
                         }));
}

TEST_F(RunExifTool, InvalidUtf8BecomesReplacementCharacters) {
    const auto args = probe({"--out-hex", "41ff42", "--err-hex", "c30a", "--exit", "2"});
    try {
        run_exiftool(args);
        FAIL() << "no error raised";
    } catch (const ExifToolExitError& e) {
        EXPECT_EQ(e.out(), "A\xEF\xBF\xBD" "B");
        EXPECT_EQ(e.err(), "\xEF\xBF\xBD\n");
    }
    const auto logged = log_entries();
    ASSERT_EQ(logged.size(), 4u);
    EXPECT_EQ(logged[1], (LogEntry{"DEBUG", "ExifTool stdout: A\xEF\xBF\xBD" "B"}));
    EXPECT_EQ(logged[2], (LogEntry{"DEBUG", "ExifTool stderr: \xEF\xBF\xBD"}));
    EXPECT_EQ(logged[3], (LogEntry{"ERROR", "ExifTool exit code 2"}));
}

TEST_F(RunExifTool, TimeOutTerminatesLogsOneLineAndRaises) {
    const auto args = probe({"--out", "started", "--err", "busy", "--sleep", "60"});
    const auto start = std::chrono::steady_clock::now();
    try {
        run_exiftool(args, std::chrono::seconds(1));
        FAIL() << "no error raised";
    } catch (const ExifToolTimeoutError& e) {
        EXPECT_EQ(e.kind(), "ExifToolTimeoutError");
        EXPECT_EQ(e.args(), args);
        EXPECT_EQ(e.timeout(), std::chrono::seconds(1));
        EXPECT_EQ(std::string(e.what()), "ExifTool did not finish within 1 s: " + core::_fmt_cmd(args));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "the child was not waited out";
    EXPECT_EQ(log_entries(), (std::vector<LogEntry>{
                             command_line(args),
                             {"ERROR", "ExifTool TIMED OUT after 1s, aborted: " + core::_fmt_cmd(args)},
                         }));
}

TEST_F(RunExifTool, AnArgumentWithBlanksArrivesWholeAndIsLoggedInQuotes) {
    const std::string spaced = "C:\\Program Files\\Vyr Darvello\\IMG 1.tif";
    const auto args = probe({"--args", spaced, "-tagsFromFile", "say \"hi\""});
    ExifToolRun run = run_exiftool(args);
    EXPECT_EQ(run.out, "[" + spaced + "]\n[-tagsFromFile]\n[say \"hi\"]\n");
    const auto logged = log_entries();
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged[0].message, "ExifTool: " + fixture_program("probe_child") + " --args \"" + spaced +
                                     "\" -tagsFromFile \"say \"hi\"\"");
}

TEST_F(RunExifTool, AProgramThatCannotStartRaisesAfterLoggingTheCommandOnly) {
    TempDir dir;
    const std::vector<std::string> args = {dir / "no-such-exiftool", "-ver"};
    EXPECT_THROW(run_exiftool(args), platform::FileSystemError);
    EXPECT_EQ(log_entries(), (std::vector<LogEntry>{command_line(args)}));
}

using StaleExifToolTemp = test::LoggedTest;

TEST_F(StaleExifToolTemp, IsRemovedOnlyBesideAnExistingTarget) {
    TempDir dir;
    const std::string target = dir / "IMG_1.jpg";
    const std::string leftover = target + "_exiftool_tmp";

    platform::write_file(leftover, "partial");
    remove_stale_exiftool_temp(target);
    EXPECT_TRUE(platform::exists(leftover)) << "without its target it may be the only copy";

    platform::write_file(target, "image");
    remove_stale_exiftool_temp(target);
    EXPECT_FALSE(platform::exists(leftover));
    EXPECT_TRUE(platform::exists(target));
    remove_stale_exiftool_temp(target);  // nothing left to remove: no second line
    EXPECT_EQ(log_entries(), (std::vector<LogEntry>{
                             {"WARNING", "Removed " + leftover + ", left by an interrupted ExifTool run"},
                         }));
}

TEST(PathArgument, APathThatLooksLikeAnOptionIsMadeRelativeToTheCurrentFolder) {
#ifdef _WIN32
    const std::string dot = ".\\";
#else
    const std::string dot = "./";
#endif
    struct Case {
        std::string path, expected;
    };
    const Case cases[] = {
        {"-overwrite_original.tif", dot + "-overwrite_original.tif"},
        {"-", dot + "-"},
        {"--x", dot + "--x"},
        {"photo-1.tif", "photo-1.tif"},
        {platform::join(platform::temp_dir(), "-a.tif"), platform::join(platform::temp_dir(), "-a.tif")},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(path_argument(c.path), c.expected);
    }
}

}  // namespace
}  // namespace quenwick::imaging
