// The diagnostic log: its line format and line ends, traces, rotation at the
// size limit, the switched-off log that touches nothing, and the helpers
// that write particular entries.
#include "core/log.h"

#include "core/settings.h"
#include "support/data_folder_test.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <regex>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

namespace quenwick::core {
namespace {

using test::EnvGuard;
using test::kLineEnd;
using test::log_lines_without_time;
using test::split_lines;
using test::TempDir;

class LogTest : public test::DataFolderTest {};

TEST_F(LogTest, EachEntryIsOneStampedLineWithThePlatformLineEnd) {
    setup_logging(true);
    log_debug("d %s", "1");
    log_info("i %d", 2);
    log_warning("w %.1fs", 0.5);
    log_error("e");
    const std::string text = log_text();
    const std::string end = kLineEnd == "\r\n" ? "\\r\\n" : "\\n";
    const std::regex four_lines("(\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2},\\d{3} \\[[A-Z]+\\] [^\\r\\n]*" + end + "){4}");
    EXPECT_TRUE(std::regex_match(text, four_lines)) << text;
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"[DEBUG] d 1", "[INFO] i 2", "[WARNING] w 0.5s", "[ERROR] e"}));

}

std::string minute_now() {
    const platform::LocalTime now = platform::now_local();
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", now.year, now.month, now.day, now.hour, now.minute);
    return text;
}

TEST_F(LogTest, StampIsTheLocalTimeOfTheEntry) {
    setup_logging(true);
    const std::string before = minute_now();
    log_info("now");
    const std::string after = minute_now();
    const std::string stamp = log_text().substr(0, before.size());
    EXPECT_TRUE(stamp == before || stamp == after) << stamp << " vs " << before;
}

TEST_F(LogTest, MultiLineMessageSpansLinesWithOnlyTheFirstStamped) {
    setup_logging(true);
    log_error("Cannot write the TIFF:\nC:\\img.tif\n\nThe file is in use.");
    const std::string text = log_text();
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{"[ERROR] Cannot write the TIFF:", "C:\\img.tif", "", "The file is in use."}));
    EXPECT_TRUE(text.ends_with("The file is in use." + std::string(kLineEnd)));
#ifdef _WIN32
    EXPECT_EQ(text.find("\n\n"), std::string::npos) << "every line ends with CR LF";
#else
    EXPECT_EQ(text.find('\r'), std::string::npos);
#endif
}

TEST_F(LogTest, EntryWithTraceNamesTheErrorKindTextAndPlace) {
    setup_logging(true);
    try {
        throw platform::FileSystemError(2, 2, "The system cannot find the file specified", "C:\\x.tif");
    } catch (const std::exception& e) {
        log_exception("Preparation failed: %s", e);
    }
    try {
        throw 42;
    } catch (...) {
        log_exception("Odd failure");
    }
    const std::vector<std::string> l = log_lines();
    ASSERT_GE(l.size(), 4u);
    EXPECT_EQ(l[0], "[ERROR] Preparation failed: The system cannot find the file specified: 'C:\\x.tif'");
    EXPECT_EQ(l[1], "FileSystemError: The system cannot find the file specified: 'C:\\x.tif'");
    EXPECT_NE(l[2].find("test_log.cpp"), std::string::npos) << l[2];
    EXPECT_EQ(l[l.size() - 2], "[ERROR] Odd failure");
    EXPECT_EQ(l.back(), "unknown error");
    EXPECT_TRUE(log_text().ends_with("unknown error" + std::string(kLineEnd)));
    EXPECT_EQ(log_text().find(std::string(kLineEnd) + std::string(kLineEnd)), std::string::npos)
        << "the trace adds no empty line";
}

// The size of one INFO entry with this message, line end included.
std::size_t entry_size(const std::string& message) {
    return std::string("2024-01-01 00:00:00,000 [INFO] ").size() + message.size() + kLineEnd.size();
}

TEST_F(LogTest, EntryReachingTheLimitRotatesTheFileAndReplacesTheOldBackup) {
    const std::string message = "the entry that does not fit";
    const struct {
        const char* name;
        std::uint64_t existing;
        bool rotates;
    } cases[] = {
        {"one byte below the limit afterwards", LOG_MAX_BYTES - entry_size(message) - 1, false},
        {"exactly at the limit afterwards", LOG_MAX_BYTES - entry_size(message), true},
        {"a few bytes short of the limit", LOG_MAX_BYTES - 5, true},
    };
    const std::string backup = log_path() + ".1";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setup_logging(false);
        platform::create_directories(tmp_ / "Quenwick");
        const std::string old_log(c.existing, 'x');
        platform::write_file(log_path(), old_log);
        platform::write_file(backup, "older backup");
        setup_logging(true);
        log_info("%s", message);
        setup_logging(false);
        if (c.rotates) {
            EXPECT_EQ(platform::read_file(backup), old_log);
            EXPECT_EQ(log_lines(), std::vector<std::string>{"[INFO] " + message});
        } else {
            EXPECT_EQ(platform::read_file(backup), "older backup");
            EXPECT_EQ(platform::status(log_path()).size, LOG_MAX_BYTES - 1);
        }
    }
}

TEST_F(LogTest, RotationWithoutAnOlderBackupAndOfAnEntryAloneOverTheLimit) {
    setup_logging(true);
    log_info("first");
    const std::string big(LOG_MAX_BYTES, 'b');
    log_info("%s", big);  // rotates "first" away, then is written whole
    log_info("after");    // rotates the oversized file away
    setup_logging(false);
    const std::string backup = log_path() + ".1";
    EXPECT_EQ(log_lines_without_time(backup), std::vector<std::string>{"[INFO] " + big});
    EXPECT_EQ(log_lines(), std::vector<std::string>{"[INFO] after"});

    // An empty log has nothing to rotate: the backup survives an oversized entry.
    platform::write_file(log_path(), "");
    platform::write_file(backup, "older backup");
    setup_logging(true);
    log_info("%s", big);
    setup_logging(false);
    EXPECT_EQ(platform::read_file(backup), "older backup");
    EXPECT_EQ(log_lines(), std::vector<std::string>{"[INFO] " + big});
}

// Eight runs at once (the host starts one per photo) with the log a few
// kilobytes short of its limit: the old log is moved to the backup exactly
// once, when the limit is crossed, and every entry of every run lands once,
// in its run's order, in one of the two files, neither of which reaches the
// limit.
TEST_F(LogTest, RunsLoggingAtOnceShareOneRotationAndLoseNoEntry) {
    constexpr int kRuns = 8;
    constexpr int kCount = 150;
    constexpr std::size_t kPadding = 600;  // about 0.7 MiB from the eight runs together
    platform::create_directories(data_dir());
    std::string old_log;
    for (int i = 0; old_log.size() < LOG_MAX_BYTES - 3000; ++i)
        old_log += "2024-01-01 00:00:00,000 [INFO] old entry " + std::to_string(i) + std::string(kLineEnd);
    const std::string backup = log_path() + ".1";
    platform::write_file(log_path(), old_log);
    platform::write_file(backup, "older backup");

    std::vector<std::string> ready;
    std::vector<platform::CapturedRun> results(kRuns);
    std::vector<std::thread> runs;
    const std::string go = tmp_ / "go";
    for (int r = 0; r < kRuns; ++r) {
        ready.push_back(tmp_ / ("ready" + std::to_string(r)));
        runs.emplace_back([&, r] {
            results[r] = platform::run_captured({test::fixture_program("log_writer"), "run" + std::to_string(r),
                                                 std::to_string(kCount), std::to_string(kPadding), ready[r], go},
                                                std::chrono::minutes(3));
        });
    }
    for (const std::string& file : ready) {
        for (int wait = 0; !platform::exists(file) && wait < 60000; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    platform::write_file(go, "");
    for (std::thread& t : runs) t.join();
    for (const platform::CapturedRun& result : results) ASSERT_EQ(result.exit_code, 0) << result.err;

    const std::string rotated = platform::read_file(backup);
    ASSERT_TRUE(rotated.starts_with(old_log)) << "the old log was moved to the backup exactly once";
    const std::string current = log_text();
    EXPECT_LT(rotated.size(), LOG_MAX_BYTES);
    EXPECT_LT(current.size(), LOG_MAX_BYTES);

    // Every entry once, each run's in order: the backup's new entries first.
    const std::string padding(kPadding, 'p');
    std::vector<int> next(kRuns, 1);
    std::vector<std::string> entries = log_lines_without_time(backup);
    entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(split_lines(old_log).size()));
    const std::size_t in_backup = entries.size();
    for (const std::string& line : log_lines()) entries.push_back(line);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        int r = -1, k = -1;
        char tail[8] = {};
        ASSERT_EQ(std::sscanf(entries[i].c_str(), "[INFO] run%d line %d %1s", &r, &k, tail), 3) << entries[i];
        ASSERT_TRUE(r >= 0 && r < kRuns) << entries[i];
        ASSERT_EQ(k, next[r]) << "entry " << i << " of run " << r << (i < in_backup ? " in the backup" : "");
        ASSERT_TRUE(entries[i].ends_with(" " + padding)) << entries[i];
        ++next[r];
    }
    for (int r = 0; r < kRuns; ++r) EXPECT_EQ(next[r], kCount + 1) << "run " << r << " lost entries";

    // The rotation came when the next entry would have reached the limit, not before.
    const std::string first_after = split_lines(current).at(0) + std::string(kLineEnd);
    EXPECT_GE(rotated.size() + first_after.size(), LOG_MAX_BYTES);
}

// A lock that no run can take, such as a folder in the lock file's place,
// must not stop the log from keeping within its limit.
TEST_F(LogTest, ALockFileThatCannotBeUsedLeavesTheRotationToEachRun) {
    platform::create_directories(log_path() + ".lock");
    const std::string old_log(LOG_MAX_BYTES - 5, 'x');
    platform::write_file(log_path(), old_log);
    setup_logging(true);
    log_info("after");
    setup_logging(false);
    EXPECT_EQ(platform::read_file(log_path() + ".1"), old_log);
    EXPECT_EQ(log_lines(), std::vector<std::string>{"[INFO] after"});
}

TEST_F(LogTest, SwitchedOffLogCreatesAndChangesNothingUntilSwitchedOnAgain) {
    setup_logging(false);
    log_error("not written");
    EXPECT_FALSE(platform::exists(tmp_ / "Quenwick")) << "not even the data folder";

    platform::create_directories(tmp_ / "Quenwick");
    platform::write_file(log_path(), "kept as it is\n");
    setup_logging(true);
    log_info("on");
    setup_logging(false);
    log_info("off");
    const std::string after_off = log_text();
    EXPECT_TRUE(after_off.starts_with("kept as it is\n"));
    EXPECT_NE(after_off.find("[INFO] on"), std::string::npos);
    EXPECT_EQ(after_off.find("off"), std::string::npos);

    setup_logging(true);
    log_info("on again");
    EXPECT_TRUE(log_text().starts_with(after_off)) << "appended, never truncated";
    EXPECT_EQ(log_lines().back(), "[INFO] on again");
}

// A link planted at the log's name is never followed: the log is silent,
// and the file it leads to gets nothing.
TEST_F(LogTest, ALinkAtTheLogsNameIsNeverWrittenThrough) {
    const std::string victim = tmp_ / "victim.txt";
    platform::write_file(victim, "the victim's bytes");
    platform::create_directories(platform::parent_path(log_path()));
    std::error_code error;
    std::filesystem::create_symlink(test::fs_path(victim), test::fs_path(log_path()), error);
    if (error || !platform::is_symlink(log_path())) GTEST_SKIP() << "no symbolic links here";
    setup_logging(true);
    log_info("not for the victim");
    EXPECT_EQ(platform::read_file(victim), "the victim's bytes");
    EXPECT_TRUE(platform::is_symlink(log_path()));
}

TEST_F(LogTest, LogThatCannotBeOpenedIsSilent) {
    platform::create_directories(log_path());  // a folder in the place of the file
    setup_logging(true);
    log_info("lost");
    log_exception("lost too");
    EXPECT_TRUE(platform::is_directory(log_path()));

    const std::string file = tmp_ / "not a folder";
    platform::write_file(file, "");
    EnvGuard local("LOCALAPPDATA", file);  // the data folder cannot be created
    setup_logging(true);
    log_info("lost");
    EXPECT_EQ(platform::read_file(file), "");
}

TEST(MessageFormat, PrintfStylePlaceholders) {
    const struct {
        const char* fmt;
        std::vector<LogArg> args;
        std::string expected;
    } cases[] = {
        {"%s and %s", {"a", std::string("b")}, "a and b"},
        {"%d/%d", {3, 12}, "3/12"},
        {"%d", {"text"}, "text"},
        {"%d", {2.7}, "2"},
        {"%d", {-2.7}, "-2"},
        {"%d", {std::numeric_limits<unsigned long long>::max()}, "18446744073709551615"},
        {"%.1fs", {0.5}, "0.5s"},
        {"%.1fs", {12 * 0.5}, "6.0s"},
        {"%.1f", {3}, "3.0"},
        {"%.1f", {"n/a"}, "n/a"},
        {"%s", {6.0}, "6.0"},
        {"%s", {0.25}, "0.25"},
        {"%s %s", {true, false}, "True False"},
        {"%s|%s", {std::optional<int>(), std::optional<int>(5)}, "None|5"},
        {"%s", {std::runtime_error("disk full")}, "disk full"},
        {"100%% of %s", {"it"}, "100% of it"},
        {"%s %s", {"only one"}, "only one %s"},
        {"%x %s", {"a"}, "%x a"},
        {"trailing %", {"a"}, "trailing %"},
        {"50%% done, %s", {}, "50%% done, %s"},  // no arguments: verbatim
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fmt);
        EXPECT_EQ(format_message(c.fmt, c.args), c.expected);
    }
}

TEST(Quoted, DoublesBackslashesBetweenSingleQuotes) {
    EXPECT_EQ(quoted("C:\\Foto\\a.tif"), "'C:\\\\Foto\\\\a.tif'");
    EXPECT_EQ(quoted("it's \"x\""), "'it's \"x\"'");
    EXPECT_EQ(quoted(""), "''");
}

TEST(FmtCmd, QuotesOnlyArgumentsWithBlanks) {
    EXPECT_EQ(_fmt_cmd({"C:\\Program Files\\exiftool.exe", "-tagsFromFile", "C:\\img.tif"}),
              "\"C:\\Program Files\\exiftool.exe\" -tagsFromFile C:\\img.tif");
    EXPECT_EQ(_fmt_cmd({"a", "", "b"}), "a  b");
    EXPECT_EQ(_fmt_cmd({"say \"hi\" now"}), "\"say \"hi\" now\"");
    EXPECT_EQ(_fmt_cmd({}), "");
}

TEST_F(LogTest, FileDiagnosticsGiveSizeAndOnWindowsTheNamedAttributes) {
    setup_logging(true);
    const std::string file = tmp_ / "img.tif";
    platform::write_file(file, "12345");
#ifdef _WIN32
    const std::wstring wide(std::filesystem::path(test::fs_path(file)).wstring());
    ASSERT_TRUE(SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_ARCHIVE));
    log_file_diagnostics(file);
    ASSERT_TRUE(SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    log_file_diagnostics(file);
    SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(log_lines()[0], "[INFO] File diagnostics for " + file + ": size=5 attrs=0x00000020 [normal]");
    EXPECT_EQ(log_lines()[1], "[INFO] File diagnostics for " + file + ": size=5 attrs=0x00000023 [READONLY,HIDDEN]");
#else
    log_file_diagnostics(file);
    EXPECT_EQ(log_lines()[0], "[INFO] File diagnostics for " + file + ": size=5");
#endif
    const std::string missing = tmp_ / "missing.tif";
    log_file_diagnostics(missing);
    std::string reason;
    try {
        platform::status(missing);
    } catch (const std::exception& e) {
        reason = e.what();
    }
    EXPECT_EQ(log_lines().back(), "[WARNING] stat() failed for " + missing + ": " + reason);
}

TEST_F(LogTest, OsErrorDetailsForFileSystemErrorsOnly) {
    setup_logging(true);
    log_oserror_details(platform::FileSystemError(13, 32, "The process cannot access the file", "C:\\x\\y.tif"));
    log_oserror_details(platform::FileSystemError(std::nullopt, std::nullopt, "it's odd", std::nullopt));
    log_oserror_details(std::runtime_error("not a file-system error"));
    log_oserror_details(platform::Error("EncodingError", "nor this"));
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                           "[ERROR] FileSystemError detail: errno=13 winerror=32 "
                           "strerror='The process cannot access the file' filename='C:\\\\x\\\\y.tif'",
                           "[ERROR] FileSystemError detail: errno=None winerror=None strerror='it's odd' filename=None",
                       }));
}

}  // namespace
}  // namespace quenwick::core
