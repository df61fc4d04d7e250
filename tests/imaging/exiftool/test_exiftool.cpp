// The ExifTool runner: where ExifTool is looked for, the configuration file,
// and what one run logs and raises. Most runs use probe_child in ExifTool's
// place, a program that prints, sleeps and exits as told; the real ExifTool
// (the Windows one under Wine) proves that paths and values in any script,
// and names with "%", arrive whole.
#include "imaging/exiftool/exiftool.h"

#include "support/data_folder_test.h"
#include "support/real_exiftool.h"
#include "support/wine_share.h"

#include "core/log.h"
#include "core/retry.h"
#include "core/settings.h"
#include "core/unicode.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include <atomic>
#include <functional>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quenwick::imaging {
namespace {

using test::LogEntry;
using test::fixture_program;
using test::fs_path;
using test::names_in;
using test::TempDir;

#ifdef _WIN32
constexpr const char* kExifToolName = "exiftool.exe";
#else
constexpr const char* kExifToolName = "exiftool";
#endif

// A file that this system takes for a program (an image's header on
// Windows, a script elsewhere), never started here; `body` goes after it.
void make_program(const std::string& path, std::string_view body = "exit 0\n") {
#ifdef _WIN32
    platform::write_file(path, "MZ\n" + std::string(body));
#else
    platform::write_file(path, "#!/bin/sh\n" + std::string(body));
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
    EXPECT_EQ(find_exiftool_from(app_dir_, root_ / "configured-exiftool"), platform::join(app_dir_, kExifToolName));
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
        EXPECT_EQ(find_exiftool_from(app_dir_, c.configured), c.expected);
    }
    EXPECT_TRUE(log_entries().empty()) << "finding ExifTool logs nothing";
}

TEST_F(FindExifTool, UsesTheConfiguredPathWhenNothingIsBesideTheRealProgram) {
    // The test program's own folder holds no ExifTool, so the search of the
    // real program ends at the configured path, before any PATH lookup.
    make_program(root_ / "configured");
    make_program(platform::join(path_dir_, kExifToolName));
    EXPECT_EQ(find_exiftool(root_ / "configured"), root_ / "configured");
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
    EXPECT_EQ(find_exiftool_from(app_dir_, std::nullopt), platform::join(second, "exiftool"));

    make_program(root_ / "configured");
    EXPECT_EQ(find_exiftool_from(app_dir_, root_ / "configured"), root_ / "configured")
        << "the configured path comes before PATH";

    platform::set_env("PATH", first);
    EXPECT_EQ(find_exiftool_from(app_dir_, std::nullopt), std::nullopt);
}
#endif

#ifdef _WIN32
// A copy beside the program on a share whose name has no short form (an
// install the user can only be told about) and a configured copy that can
// start: the configured one is taken; without it, the one beside.
TEST_F(FindExifTool, ACopyBesideTheProgramThatCannotStartGivesWayToAConfiguredOneThatCan) {
    quenwick::test::WineShare share("\xd0\xa4\xd1\x91\xd0\xb4\xd0\xbe\xd1\x80");  // Фёдор
    if (!share.available()) GTEST_SKIP() << "needs Wine's network shares";
    const std::string app_dir = platform::join(share.path(), "Quenwick");
    platform::create_directories(platform::join(app_dir, "exiftool_files"));
    for (const char* name : {"exiftool.exe", "exiftool_files\\perl.exe", "exiftool_files\\exiftool.pl"})
        make_program(platform::join(app_dir, name));
    const std::string beside = platform::join(app_dir, kExifToolName);
    make_program(root_ / "configured.exe");
    EXPECT_FALSE(exiftool_can_start(beside));
    EXPECT_TRUE(exiftool_can_start(root_ / "configured.exe"));

    EXPECT_EQ(find_exiftool_from(app_dir, root_ / "configured.exe"), root_ / "configured.exe");
    EXPECT_EQ(find_exiftool_from(app_dir, std::nullopt), beside) << "the workflow then says why it cannot start";
}
#endif

// What keeps an ExifTool from running is told from its files, before any
// run: a file that is no program, and the Windows launcher without the
// Perl of its exiftool_files folder.
TEST_F(FindExifTool, AnExifToolThatCannotRunIsToldFromItsFiles) {
    const std::string launcher_body = "# runs exiftool_files\\perl5*.dll on exiftool_files\\exiftool.pl\n";
    struct Case {
        const char* name;
        std::function<void(const std::string& folder, const std::string& exiftool)> lay_out;
        ExifToolDefect expected;
    };
    const Case cases[] = {
        {"a program", [](const std::string&, const std::string& e) { make_program(e); }, ExifToolDefect::none},
        {"a text file", [](const std::string&, const std::string& e) { platform::write_file(e, "exit 0\n"); },
         ExifToolDefect::not_a_program},
        {"an empty file", [](const std::string&, const std::string& e) { platform::write_file(e, ""); },
         ExifToolDefect::not_a_program},
        {"the launcher without its folder",
         [&](const std::string&, const std::string& e) { make_program(e, launcher_body); },
         ExifToolDefect::files_missing},
        {"the launcher without its Perl",
         [&](const std::string& folder, const std::string& e) {
             make_program(e, launcher_body);
             platform::create_directories(platform::join(folder, "exiftool_files"));
             platform::write_file(platform::join(folder, "exiftool_files/exiftool.pl"), "1;\n");
         },
         ExifToolDefect::files_missing},
        {"the launcher without ExifTool's script",
         [&](const std::string& folder, const std::string& e) {
             make_program(e, launcher_body);
             platform::create_directories(platform::join(folder, "exiftool_files"));
             platform::write_file(platform::join(folder, "exiftool_files/perl532.dll"), "MZ");
         },
         ExifToolDefect::files_missing},
        {"the launcher with its files",
         [&](const std::string& folder, const std::string& e) {
             make_program(e, launcher_body);
             platform::create_directories(platform::join(folder, "exiftool_files"));
             platform::write_file(platform::join(folder, "exiftool_files/exiftool.pl"), "1;\n");
             platform::write_file(platform::join(folder, "exiftool_files/Perl532.DLL"), "MZ");
         },
         ExifToolDefect::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = root_ / c.name;
        platform::create_directories(folder);
        const std::string exiftool = platform::join(folder, kExifToolName);
        c.lay_out(folder, exiftool);
        EXPECT_EQ(exiftool_defect(exiftool), c.expected);
        EXPECT_EQ(exiftool_can_start(exiftool), c.expected == ExifToolDefect::none);
    }
#ifndef _WIN32
    // Elsewhere than Windows a program must also be one we may execute, and
    // a script's interpreter must be there.
    const std::string unexecutable = root_ / "unexecutable";
    make_program(unexecutable);
    ::chmod(unexecutable.c_str(), 0644);
    EXPECT_EQ(exiftool_defect(unexecutable), ExifToolDefect::not_a_program);
    const std::string orphan = root_ / "orphan-script";
    platform::write_file(orphan, "#!/no/such/perl -w\n");
    ::chmod(orphan.c_str(), 0755);
    EXPECT_EQ(exiftool_defect(orphan), ExifToolDefect::not_a_program);
#endif
    // The real ExifTool is whole, and the Windows one alone, without its
    // folder, is not.
    const std::optional<std::string> found = quenwick::test::real_exiftool();
    if (!found) return;
    const std::string real = *found;
    EXPECT_EQ(exiftool_defect(real), ExifToolDefect::none);
#ifdef _WIN32
    const std::string alone = root_ / "alone";
    platform::create_directories(alone);
    platform::copy_file(real, platform::join(alone, kExifToolName), platform::CopyMode::content_only);
    EXPECT_EQ(exiftool_defect(platform::join(alone, kExifToolName)), ExifToolDefect::files_missing);
#endif
}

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

// A broken ExifTool that prints without end: 1 MiB of each output is kept,
// logged and put in the error; the rest is dropped and the log says how
// much, so neither the memory nor the log grows with it.
TEST_F(RunExifTool, OutputPastOneMebibyteAStreamIsDroppedAndTheDropLogged) {
    constexpr std::size_t kSize = 3'000'000;
    constexpr std::size_t kKept = 1 << 20;
    const auto args = probe({"--spew", std::to_string(kSize), "--exit", "1"});
    try {
        run_exiftool(args);
        FAIL() << "no error raised";
    } catch (const ExifToolExitError& e) {
        EXPECT_EQ(e.out().size(), kKept);
        EXPECT_EQ(e.err().size(), kKept);
    }
    // Each output's entry fills a log file of its own, so the log has moved
    // on meanwhile: the last of them is in its backup.
    std::vector<LogEntry> logged = test::read_log_entries(log_path() + ".1");
    for (const LogEntry& entry : log_entries()) logged.push_back(entry);
    ASSERT_EQ(logged.size(), 4u);
    std::string kept_err(kKept, ' ');
    for (std::size_t i = 0; i < kKept; ++i) kept_err[i] = static_cast<char>('A' + i % 26);  // as the child spews
    EXPECT_TRUE(logged[0].message == "ExifTool stderr: " + kept_err) << "the first MiB of standard error";
    EXPECT_EQ(logged[1], (LogEntry{"WARNING", "ExifTool printed " + std::to_string(kSize - kKept) +
                                                  " more bytes on standard output; dropped"}));
    EXPECT_EQ(logged[2], (LogEntry{"WARNING", "ExifTool printed " + std::to_string(kSize - kKept) +
                                                  " more bytes on standard error; dropped"}));
    EXPECT_EQ(logged[3], (LogEntry{"ERROR", "ExifTool exit code 1"}));
    EXPECT_LT(platform::status(log_path()).size + platform::status(log_path() + ".1").size, 2 * kKept + 65536)
        << "the log holds about 2 MiB at most";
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
        EXPECT_EQ(std::string(e.what()),
                  "ExifTool exited with code 1 (Error: File not found - x.tif): " + core::_fmt_cmd(args));
        EXPECT_EQ(e.err(), "Error: File not found - x.tif\n");
        EXPECT_EQ(e.out(), "");
    }
    EXPECT_EQ(log_entries(), (std::vector<LogEntry>{
                             command_line(args),
                             {"DEBUG", "ExifTool stderr: Error: File not found - x.tif"},
                             {"ERROR", "ExifTool exit code 1"},
                         }));
}

TEST_F(RunExifTool, TheExitErrorSaysExifToolsOwnErrorLinesShortenedBeforeTheCommand) {
    // 200 bytes end inside the first of the two CJK characters.
    const std::string long_line = "Error: " + std::string(192, 'x') + "\xe5\x86\x99\xe7\x9c\x9f " + std::string(300, 'y');
    struct Case {
        const char* what;
        std::string out, err, reason;
    };
    const Case cases[] = {
        {"a warning before the error", "", "Warning: [minor] odd\r\nError: File not found - x.tif\r\n",
         "Error: File not found - x.tif"},
        {"a full disk, the count on standard output",
         "    0 image files updated\n    1 files weren't updated due to errors\n",
         "Error: Error writing image data - IMG_1.jpg\n", "Error: Error writing image data - IMG_1.jpg"},
        {"the error on standard output", "Error: Not a valid TIFF - IMG_1.tif\n", "", "Error: Not a valid TIFF - IMG_1.tif"},
        {"standard error first, each line once", "Error: B\n", "Error: A\nError: A\n", "Error: A; Error: B"},
        {"no error line: the first it said", "",
         "\n  Can't locate Image/ExifTool.pm in @INC\nBEGIN failed--compilation aborted\n",
         "Can't locate Image/ExifTool.pm in @INC"},
        {"more than three", "", "Error: 1\nError: 2\nError: 3\nError: 4\n", "Error: 1; Error: 2; Error: 3; \xe2\x80\xa6"},
        {"a long line, not cut inside a character", "", long_line + "\n",
         long_line.substr(0, 199) + "\xe2\x80\xa6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto args = probe({"--out-hex", hex(c.out), "--err-hex", hex(c.err), "--exit", "1"});
        try {
            run_exiftool(args);
            ADD_FAILURE() << "no error raised";
        } catch (const ExifToolExitError& e) {
            EXPECT_EQ(std::string(e.what()), "ExifTool exited with code 1 (" + c.reason + "): " + core::_fmt_cmd(args));
            EXPECT_EQ(e.err(), core::normalize_newlines(c.err)) << "untrimmed";
        }
    }
    // Nothing said at all: only the code and the command.
    const auto silent = probe({"--exit", "3"});
    try {
        run_exiftool(silent);
        ADD_FAILURE() << "no error raised";
    } catch (const ExifToolExitError& e) {
        EXPECT_EQ(std::string(e.what()), "ExifTool exited with code 3: " + core::_fmt_cmd(silent));
    }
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

// Windows' ExifTool 13.01 and later take paths past 260 characters when
// asked; the log shows the command as the caller gave it.
TEST_F(RunExifTool, OnWindowsExifToolIsAskedToTakeLongPaths) {
    const auto args = probe({"--api"});
    ExifToolRun run = run_exiftool(args);
#ifdef _WIN32
    EXPECT_EQ(run.out, "api WindowsLongPath=1\n");
#else
    EXPECT_EQ(run.out, "");
#endif
    EXPECT_EQ(log_entries().front(), command_line(args));
}

TEST_F(RunExifTool, AProgramThatCannotStartRaisesAfterLoggingTheCommandOnly) {
    TempDir dir;
    const std::vector<std::string> args = {dir / "no-such-exiftool", "-ver"};
    EXPECT_THROW(run_exiftool(args), platform::FileSystemError);
    EXPECT_EQ(log_entries(), (std::vector<LogEntry>{command_line(args)}));
}

TEST_F(RunExifTool, AMissingWorkingFolderForTheConfigurationIsAFileSystemError) {
    TempDir dir;
    const auto args = probe({"--out", "x"});
    std::vector<std::string> with_config = {args[0], "-config", platform::join(dir / "gone", "vyr_tag.config"),
                                            "--out", "x"};
    EXPECT_THROW(run_exiftool(with_config), platform::FileSystemError);
}

// ---- the real ExifTool -----------------------------------------------------

// A TIFF of `pages` 1x1 grey pages, page 0 with `artist` when not empty,
// written byte by byte (the cross build has no image library).
std::string tiny_tiff(int pages, const std::string& artist) {
    struct Field {
        std::uint16_t tag, type;
        std::uint32_t count, value;
    };
    auto put16 = [](std::string& out, std::uint32_t v) {
        out += static_cast<char>(v & 0xff);
        out += static_cast<char>((v >> 8) & 0xff);
    };
    auto put32 = [&](std::string& out, std::uint32_t v) {
        put16(out, v & 0xffff);
        put16(out, v >> 16);
    };
    std::vector<std::vector<Field>> ifds;
    for (int page = 0; page < pages; ++page) {
        std::vector<Field> f = {{256, 3, 1, 1}, {257, 3, 1, 1}, {258, 3, 1, 8}, {259, 3, 1, 1}, {262, 3, 1, 1},
                                {273, 4, 1, 0}, {277, 3, 1, 1}, {278, 3, 1, 1}, {279, 4, 1, 1}};
        if (page == 0 && !artist.empty()) f.push_back({315, 2, static_cast<std::uint32_t>(artist.size() + 1), 0});
        std::sort(f.begin(), f.end(), [](const Field& a, const Field& b) { return a.tag < b.tag; });
        ifds.push_back(f);
    }
    std::uint32_t at = 8;
    std::vector<std::uint32_t> ifd_at;
    for (const auto& f : ifds) {
        ifd_at.push_back(at);
        at += 2 + 12 * static_cast<std::uint32_t>(f.size()) + 4;
    }
    const std::uint32_t pixels_at = at;
    const std::uint32_t artist_at = pixels_at + static_cast<std::uint32_t>(pages);
    std::string out = "II*";
    out += '\0';
    put32(out, 8);
    for (std::size_t page = 0; page < ifds.size(); ++page) {
        put16(out, static_cast<std::uint32_t>(ifds[page].size()));
        for (Field f : ifds[page]) {
            if (f.tag == 273) f.value = pixels_at + static_cast<std::uint32_t>(page);
            if (f.tag == 315) f.value = artist_at;
            put16(out, f.tag);
            put16(out, f.type);
            put32(out, f.count);
            put32(out, f.value);  // SHORT values sit in the low half, as little-endian wants
        }
        put32(out, page + 1 < ifds.size() ? ifd_at[page + 1] : 0);
    }
    for (int page = 0; page < pages; ++page) out += static_cast<char>(0x80);
    if (!artist.empty()) out += artist + '\0';
    return out;
}

// An artist and a recipe in Cyrillic and CJK script.
constexpr const char* kArtist = "\xd0\xae\xd0\xbb\xd0\xb8\xd1\x8f \xe5\x86\x99\xe7\x9c\x9f";  // "Юлия 写真"
constexpr const char* kRecipe = "{\r\n  \"note\": \"\xd1\x81\xd0\xbd\xd0\xb8\xd0\xbc\xd0\xbe\xd0\xba 100%d\"\r\n}";

class RealExifTool : public test::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        const std::optional<std::string> found = quenwick::test::real_exiftool();
        if (!found) GTEST_SKIP() << "no ExifTool at " QUENWICK_EXIFTOOL;
        exiftool_ = *found;
        // The data folder, and with it the configuration, under a user name
        // outside the ANSI code pages of Western Windows.
        data_.emplace("LOCALAPPDATA", root_ / platform::join("\xd0\xae\xd0\xbb\xd0\xb8\xd1\x8f", "AppData"));
        core::setup_logging(true);  // the log moves there too
    }
    void TearDown() override {
        core::setup_logging(false);
        data_.reset();
        LoggedTest::TearDown();
    }

    // A tag's value as ExifTool reads it back (raw, line ends as LF).
    std::string value(const std::string& file, const std::string& tag, bool with_config = false) {
        std::vector<std::string> args = {exiftool_};
        if (with_config) args.insert(args.end(), {"-config", ensure_exiftool_config()});
        args.insert(args.end(), {"-b", "-" + tag, file});
        return run_exiftool(args).out;
    }

    bool logged(const std::vector<std::string>& args) {
        const auto all = log_entries();
        return std::find(all.begin(), all.end(), LogEntry{"INFO", "ExifTool: " + core::_fmt_cmd(args)}) != all.end();
    }

    TempDir root_;
    std::string exiftool_;
    std::optional<quenwick::test::EnvGuard> data_;
};

TEST_F(RealExifTool, PathsAndValuesInAnyScriptAndNamesWithFormatCodesArriveWhole) {
    struct Case {
        const char* folder;
        const char* name;
    };
    const Case cases[] = {
        {"\xd0\xa4\xd0\xbe\xd1\x82\xd0\xbe", "\xd1\x81\xd0\xbd\xd0\xb8\xd0\xbc\xd0\xbe\xd0\xba.tif"},  // Фото\снимок.tif
        {"\xe5\x86\x99\xe7\x9c\x9f", "IMG_1.tif"},                                // 写真\IMG_1.tif
        {"Citt\xc3\xa0", "caff\xc3\xa8.tif"},                                       // Città\caffè.tif
        {"100%", "sale 50%d off.tif"},
        {"%d and %2f", "100%final.tif"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder + std::string("/") + c.name);
        const std::string folder = root_ / c.folder;
        platform::create_directories(folder);
        const std::string tiff = platform::join(folder, c.name);
        const std::string source = tiff + ".OrvRun.bak";
        const std::string recipe = platform::join(folder, "recipe %d.txt");
        platform::write_file(source, tiny_tiff(2, kArtist));
        platform::write_file(tiff, tiny_tiff(2, ""));
        platform::write_file(recipe, kRecipe);

        // The argument lists of the metadata restore and the recipe write.
        const std::vector<std::string> restore = {exiftool_, "-overwrite_original", "-tagsFromFile", source,
                                                  "-all:all", "-ICC_Profile", tiff};
        run_exiftool(restore);
        EXPECT_EQ(value(tiff, "IFD0:Artist"), kArtist);
        const std::vector<std::string> write = {exiftool_, "-config", ensure_exiftool_config(), "-overwrite_original",
                                                "-IFD0:VyrNonDestructive=", "-IFD1:VyrNonDestructive<=" + recipe, tiff};
        run_exiftool(write);
        EXPECT_EQ(value(tiff, "IFD1:VyrNonDestructive", true), core::normalize_newlines(kRecipe));

        EXPECT_TRUE(logged(restore) && logged(write)) << "the log shows the argument lists as given";
        std::vector<std::string> expected = {"recipe %d.txt", c.name, std::string(c.name) + ".OrvRun.bak"};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names_in(folder), expected);
        EXPECT_EQ(names_in(core::get_data_dir()), (std::vector<std::string>{"Quenwick.log", "Quenwick.log.lock", "vyr_tag.config"}))
            << "no second name is left behind";
    }
}

#ifndef _WIN32
TEST_F(RealExifTool, ASourceWithAFormatCodeOnAnotherVolumeThanTheDataFolderIsCopied) {
    // No hard link reaches from there to the data folder: the second name is
    // a copy (on Windows: a photo on D:, the data folder on C:).
    struct ::stat shm, data;
    if (::stat("/dev/shm", &shm) != 0 || ::stat(core::get_data_dir().c_str(), &data) != 0 || shm.st_dev == data.st_dev)
        GTEST_SKIP() << "no second volume at /dev/shm";
    std::optional<TempDir> elsewhere;
    {
        quenwick::test::EnvGuard tmpdir("TMPDIR", "/dev/shm");
        elsewhere.emplace();
    }
    const std::string source = *elsewhere / "50%d.tif.OrvRun.bak";
    const std::string tiff = *elsewhere / "50%d.tif";
    platform::write_file(source, tiny_tiff(2, kArtist));
    platform::write_file(tiff, tiny_tiff(2, ""));
    run_exiftool({exiftool_, "-overwrite_original", "-tagsFromFile", source, "-all:all", tiff});
    EXPECT_EQ(value(tiff, "IFD0:Artist"), kArtist);
    EXPECT_EQ(names_in(core::get_data_dir()), (std::vector<std::string>{"Quenwick.log", "Quenwick.log.lock"}));
}
#endif

TEST_F(RealExifTool, RelativePathsAreTakenFromOurFolderWhereverExifToolRuns) {
    const std::string folder = root_ / "\xe5\x86\x99\xe7\x9c\x9f 100%";
    platform::create_directories(folder);
    platform::write_file(platform::join(folder, "a%d.tif.OrvRun.bak"), tiny_tiff(2, kArtist));
    platform::write_file(platform::join(folder, "a%d.tif"), tiny_tiff(2, ""));
    platform::write_file(platform::join(folder, "recipe.txt"), kRecipe);
    const std::filesystem::path ours = std::filesystem::current_path();
    std::filesystem::current_path(fs_path(folder));
    try {
        run_exiftool({exiftool_, "-overwrite_original", "-tagsFromFile", "a%d.tif.OrvRun.bak", "-all:all", "a%d.tif"});
        run_exiftool({exiftool_, "-config", ensure_exiftool_config(), "-overwrite_original",
                      "-IFD1:VyrNonDestructive<=recipe.txt", "a%d.tif"});
    } catch (...) {
        std::filesystem::current_path(ours);
        throw;
    }
    std::filesystem::current_path(ours);
    const std::string tiff = platform::join(folder, "a%d.tif");
    EXPECT_EQ(value(tiff, "IFD0:Artist"), kArtist);
    EXPECT_EQ(value(tiff, "IFD1:VyrNonDestructive", true), core::normalize_newlines(kRecipe));
}

TEST_F(RealExifTool, ArgumentsThatAPlainArgumentLineWouldChangeArriveWhole) {
    const std::string texts[] = {
        "  two leading blanks", "#not a comment", "line one\nline two", "trailing blanks  ", "tab\tinside",
        "C:\\Users\\\xd0\xae\xd0\xbb\xd0\xb8\xd1\x8f\\\xe5\x86\x99\xe7\x9c\x9f\\", "-Comment = spaced", "-Comment= x",
        "price $5 @ 50%d", "\\n is not a line end",
    };
    std::vector<std::string> args = {exiftool_};
    std::string expected;
    for (const std::string& text : texts) {
        args.insert(args.end(), {"-echo", text});
        expected += text + "\n";
    }
    EXPECT_EQ(run_exiftool(args).out, expected);
}

TEST_F(RealExifTool, RelativeNamesThatStartWithABlankOrAHashArriveWholeWithDollarsAndAts) {
    const std::string folder = root_ / "photos";
    platform::create_directories(folder);
    const std::string names[] = {"#hash @at.tif", " lead $x @y.tif", "#$HOME.tif",
#ifndef _WIN32
                                 "\t@tab.tif",  // Windows allows no control character in a name
#endif
    };
    const std::filesystem::path ours = std::filesystem::current_path();
    std::filesystem::current_path(fs_path(folder));
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string source = name + ".OrvRun.bak";
        // The value of -TAG<=FILE: a blank after "=" is dropped from a plain line too.
        const std::string artist = " artist $1 @" + name + ".txt";
        platform::write_file(platform::join(folder, source), tiny_tiff(2, kArtist));
        platform::write_file(platform::join(folder, name), tiny_tiff(2, ""));
        platform::write_file(platform::join(folder, artist), "Niccol\xc3\xb2");
        try {
            // The metadata restore, relative as a relative photo path makes it.
            run_exiftool({exiftool_, "-overwrite_original", "-tagsFromFile", source, "-all:all", "-ICC_Profile", name});
            EXPECT_EQ(value(name, "IFD0:Artist"), kArtist);
            run_exiftool({exiftool_, "-overwrite_original", "-IFD0:Artist<=" + artist, name});
            EXPECT_EQ(value(name, "IFD0:Artist"), "Niccol\xc3\xb2");
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
    std::filesystem::current_path(ours);
    EXPECT_EQ(names_in(folder).size(), 3 * std::size(names)) << "ExifTool wrote no file of another name";
}

TEST_F(RealExifTool, ItsOwnErrorLineIsInTheTextOfTheExitError) {
    const std::string missing = root_ / "gone.tif";
    const std::vector<std::string> args = {exiftool_, "-overwrite_original", "-Artist=x", missing};
    try {
        run_exiftool(args);
        FAIL() << "no error raised";
    } catch (const ExifToolExitError& e) {
        const std::string text = e.what();
        EXPECT_TRUE(text.starts_with("ExifTool exited with code 1 (Error: File not found - ")) << text;
        EXPECT_TRUE(text.ends_with("): " + core::_fmt_cmd(args))) << text;
    }
}

TEST_F(RealExifTool, AnArgumentNoArgumentLineCanCarryIsRefusedBeforeExifToolRuns) {
    try {
        run_exiftool({exiftool_, "-echo", "line one\n$HOME"});
        FAIL() << "no error raised";
    } catch (const platform::Error& e) {
        EXPECT_EQ(e.kind(), "ExifToolArgumentError");
    }
    EXPECT_EQ(log_entries().size(), 1u) << "only the command is logged";
}

TEST_F(RealExifTool, AFileExifToolCouldNotOpenFailsTheRunThoughExifToolExitsWithZero) {
    const std::string tiff = root_ / "IMG_1.tif";
    platform::write_file(tiff, tiny_tiff(2, ""));
    const std::string missing = root_ / "gone.txt";
    const std::vector<std::string> args = {exiftool_, "-config", ensure_exiftool_config(), "-overwrite_original",
                                           "-IFD0:VyrNonDestructive=", "-IFD1:VyrNonDestructive<=" + missing, tiff};
    try {
        run_exiftool(args);
        FAIL() << "no error raised";
    } catch (const ExifToolSourceError& e) {
        EXPECT_EQ(e.kind(), "ExifToolSourceError");
        EXPECT_EQ(e.args(), args);
        EXPECT_NE(e.message().find("Error opening file"), std::string::npos) << e.message();
    }
    const auto logged = log_entries();
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back().level, "ERROR");
    EXPECT_TRUE(logged.back().message.starts_with("ExifTool could not open a file: ")) << logged.back();
}

// ExifTool that another program kept from renaming its temporary file over
// the file it wrote runs again after the retry's pause, with its leftover
// removed, until the holder lets go; a run that fails otherwise, once.
class HeldExifToolRun : public RealExifTool {
protected:
    void SetUp() override {
        RealExifTool::SetUp();
        if (IsSkipped()) return;
        core::set_retry_pause([this](std::chrono::milliseconds) {
            ++pauses_;
            if (on_pause_) on_pause_();
        });
    }
    void TearDown() override {
        core::set_retry_pause({});
        RealExifTool::TearDown();
    }
    std::vector<std::string> write_artist(const std::string& file) {
        return {exiftool_, "-overwrite_original", "-Artist=Anna", file};
    }
    int runs() { return log_count("[INFO] ExifTool: "); }

    int pauses_ = 0;
    std::function<void()> on_pause_;
};

#ifdef _WIN32
// Under Windows a scanner or a sync client opens a file that changed without
// sharing its deletion, so nothing can be renamed over it: here the test
// holds the file so until the retry's second pause.
TEST_F(HeldExifToolRun, AHolderOfTheFileItWritesIsWaitedOut) {
    const std::string folder = root_ / "photos";
    platform::create_directories(folder);
    const std::string file = platform::join(folder, "IMG_1.tif");
    platform::write_file(file, tiny_tiff(1, ""));
    HANDLE held = ::CreateFileW(fs_path(file).wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    on_pause_ = [&] {
        if (pauses_ == 2 && held != INVALID_HANDLE_VALUE) ::CloseHandle(std::exchange(held, INVALID_HANDLE_VALUE));
    };
    run_exiftool(write_artist(file));
    if (held != INVALID_HANDLE_VALUE) ::CloseHandle(held);
    EXPECT_EQ(value(file, "Artist"), "Anna");
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"IMG_1.tif"}) << "its temporary file is gone";
    EXPECT_TRUE(log_has("[WARNING] ExifTool run kept from " + file + " by another program, retry 1/12 in 0.5s"))
        << log_text();
    EXPECT_TRUE(log_has("ExifTool run succeeded on attempt "));
}
#else
// Natively no program shuts another out; a folder with the sticky bit keeps
// an ordinary user from renaming over root's file, which ExifTool reports
// in the same words. The user's ExifTool is a script that runs the real
// one as nobody; the folder loses its sticky bit at the second pause.
TEST_F(HeldExifToolRun, ARenameKeptFromItIsRetriedUntilItWorks) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
    if (!platform::is_regular_file("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv";
    const std::string folder = root_ / "photos";
    platform::create_directories(folder);
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
    const std::string file = platform::join(folder, "IMG_1.tif");
    platform::write_file(file, tiny_tiff(1, ""));
    const std::string as_nobody = root_ / "exiftool-as-nobody";
    platform::write_file(as_nobody, "#!/bin/sh\nexec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                        exiftool_ + " \"$@\"\n");
    ASSERT_EQ(::chmod(as_nobody.c_str(), 0755), 0);
    on_pause_ = [&] {
        if (pauses_ == 2) ::chmod(folder.c_str(), 0777);
    };
    std::vector<std::string> args = write_artist(file);
    args[0] = as_nobody;
    run_exiftool(args);
    EXPECT_EQ(value(file, "Artist"), "Anna");
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"IMG_1.tif"});
    EXPECT_EQ(log_count("ExifTool run kept from " + file + " by another program, retry "), 2);
    EXPECT_TRUE(log_has("[INFO] ExifTool run succeeded on attempt 3/12"));

    // Kept from it on every attempt: the last error, naming the file.
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);  // the run made it nobody's
    ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
    on_pause_ = {};
    pauses_ = 0;
    try {
        run_exiftool(args);
        FAIL() << "no error raised";
    } catch (const ExifToolExitError& e) {
        EXPECT_EQ(e.held_file(), file);
    }
    EXPECT_EQ(pauses_, 11) << "twelve runs in all";
    EXPECT_TRUE(log_has("[ERROR] ExifTool run still kept from " + file + " after 12 attempts (6.0s)"));
}
#endif

TEST_F(HeldExifToolRun, AnyOtherFailureFailsAtOnce) {
    const std::string file = root_ / "IMG_1.tif";
    platform::write_file(file, "not an image at all");
    try {
        run_exiftool(write_artist(file));
        FAIL() << "no error raised";
    } catch (const ExifToolExitError& e) {
        EXPECT_FALSE(e.held_file());
    }
    EXPECT_EQ(runs(), 1);
    EXPECT_EQ(pauses_, 0);
}

// A file that is no program is no held file: its own error, told apart.
TEST_F(RunExifTool, AFileThatIsNoProgramRaisesAStartError) {
    TempDir dir;
    const std::string not_a_program = dir / kExifToolName;
    platform::write_file(not_a_program, "just text");
    try {
        run_exiftool({not_a_program, "-ver"});
        FAIL() << "no error raised";
    } catch (const ExifToolStartError& e) {
        EXPECT_EQ(e.kind(), "FileSystemError");
        EXPECT_EQ(e.filename(), not_a_program);
    }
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

}  // namespace
}  // namespace quenwick::imaging
