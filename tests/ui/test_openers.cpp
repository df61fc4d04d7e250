// The help and log openers. The help page is looked for beside the program,
// so the help tests copy this test program into a folder of their own and
// run the copy, which opens the help and prints what it was asked to show.
#include "core/log.h"
#include "core/settings.h"
#include "core/texts.h"
#include "core/version.h"
#include "platform/platform.h"
#include "ui/openers.h"
#include "support/log_reader.h"
#include "ui_support.h"

#ifdef _WIN32
#include "platform/wide_text.h"

#include <fcntl.h>
#include <io.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace quenwick {
namespace {

using test::read_file_or_empty;
using test::RecordingDesktop;

// Checks how the help page and the log are opened, using a RecordingDesktop that notes requests
// instead of carrying them out. For the help, the fixture copies this executable into a temporary
// folder, runs the copy with the child flag and compares its standard output with the expected
// lines. The entry point at the end tells the two roles apart: with the flag it runs
// run_help_child, otherwise the tests. The log tests need no copy and call the opener in this
// process. Parent and child share the data folder, so the parent can read the log that the child
// wrote.
constexpr std::string_view kChildFlag = "--open-help-child";

// One line per thing the child was asked to do, line breaks spelt "\n".
std::string escaped(std::string_view s) {
    std::string out;
    // A message "a", line break, "b" becomes four characters on one line, so a two-line error box
    // still gives one line of output.
    for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

// The child: argv = program, flag, language, "works" or "fails" for the
// default application. LOCALAPPDATA comes from the parent.
int run_help_child(const std::string& lang, const std::string& default_app) {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);  // the lines as written, without CR
#endif
    core::settings().LANG = lang;
    // Logging is on just around the opener, so that a warning reaches the log file the parent
    // reads afterwards.
    core::setup_logging(true);
    RecordingDesktop desktop;
    desktop.default_app_works = default_app == "works";
    ui::apri_help(nullptr, desktop);
    core::setup_logging(false);
    // The output is grouped by kind and not by time: errors, then opened paths, then addresses.
    // The parent's expected text relies on this order.
    for (const std::string& e : desktop.errors) std::cout << "error " << escaped(e) << "\n";
    for (const std::string& p : desktop.opened) std::cout << "open " << p << "\n";
    for (const std::string& u : desktop.urls) std::cout << "url " << u << "\n";
    // The exit code says only that the child ran to its end; the parent judges the result by the
    // printed lines.
    return 0;
}

class OpenersTest : public test::WindowTest {
protected:
    // A copy of this program in <tmp>/app, optionally with its help page.
    std::string install_copy(bool with_help) {
        const std::string app = tmp_ / "app";
        platform::create_directories(app);
#ifdef _WIN32
        const std::string copy = platform::join(app, "quenwick_openers_child.exe");
#else
        const std::string copy = platform::join(app, "quenwick_openers_child");
#endif
        // copy_file throws when the target exists, so a test installs the copy once and reuses it
        // for its runs.
        std::filesystem::copy_file(test::fs_path(platform::executable_path()), test::fs_path(copy));
        if (with_help) {
            platform::create_directories(platform::join(app, "help"));
            // A stub page is enough, because the child's desktop records the path and shows
            // nothing.
            platform::write_file(help_path_in(app), "<!doctype html><title>Help</title>");
        }
        return copy;
    }
    static std::string help_path_in(const std::string& app) {
        return platform::join(platform::join(app, "help"), "Quenwick_Help.html");
    }
    std::string run_child(const std::string& copy, const std::string& lang, const std::string& default_app) {
        // Program, flag, language and application outcome make argc 4, which is what the entry
        // point tests for. The time limit ends a child that hangs.
        const platform::CapturedRun run = platform::run_captured(
            {copy, std::string(kChildFlag), lang, default_app}, std::chrono::seconds(60));
        // A failed exit code is reported with the child's error output, and the text is still
        // returned for the caller's own comparison.
        EXPECT_EQ(run.exit_code, 0) << run.err;
        return run.out;
    }

    // For the tests that call the opener in this process; a child makes its own.
    RecordingDesktop desktop;
};

TEST(HelpFileAddress, IsFileSchemeWithForwardSlashesAndNothingEscaped) {
    struct Case {
        std::string path;
        std::string address;
    };
    for (const Case& c : {
             Case{"C:\\Apps\\Quenwick\\help\\Quenwick_Help.html", "file:///C:/Apps/Quenwick/help/Quenwick_Help.html"},
             Case{"C:\\My Apps\\Quenwick\\help\\Quenwick_Help.html", "file:///C:/My Apps/Quenwick/help/Quenwick_Help.html"},
             Case{"/opt/quenwick/help/Quenwick_Help.html", "file:///opt/quenwick/help/Quenwick_Help.html"},
         }) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ui::help_file_address(c.path), c.address);
    }
}

TEST_F(OpenersTest, HelpPageLiesInTheHelpFolderBesideTheProgram) {
    EXPECT_EQ(ui::get_help_path(), help_path_in(core::get_app_dir()));
}

TEST_F(OpenersTest, MissingHelpLogsAWarningAndNamesThePathInEachLanguage) {
    const std::string copy = install_copy(false);
    const std::string expected_path = help_path_in(platform::parent_path(copy));
    struct Case {
        std::string lang;
        std::string box;
    };
    for (const Case& c : {Case{"en", "Help file not found:\n"}, Case{"it", "File di guida non trovato:\n"}}) {
        SCOPED_TRACE(c.lang);
        // The log of the previous language is removed, so the warning found below was written by
        // this run.
        std::filesystem::remove_all(data_dir());
        EXPECT_EQ(run_child(copy, c.lang, "works"), "error " + escaped(c.box + expected_path) + "\n");
        // The log entry is English in both rounds; only the error box follows the language.
        EXPECT_NE(read_file_or_empty(log_path()).find("[WARNING] Help file not found: " + expected_path),
                  std::string::npos)
            << read_file_or_empty(log_path());
    }
}

TEST_F(OpenersTest, HelpOpensTheFileItselfWithTheDefaultApplicationElseItsAddressInTheBrowser) {
    const std::string copy = install_copy(true);
    const std::string page = help_path_in(platform::parent_path(copy));
    // No part of the page is named, in either language: the page itself
    // shows the browser's language first.
    for (const std::string lang : {"en", "it"}) {
        SCOPED_TRACE(lang);
        EXPECT_EQ(run_child(copy, lang, "works"), "open " + page + "\n");
        EXPECT_EQ(run_child(copy, lang, "fails"), "open " + page + "\nurl " + ui::help_file_address(page) + "\n");
    }
    EXPECT_EQ(read_file_or_empty(log_path()).find("WARNING"), std::string::npos);
}

TEST(HelpPage, HasAPartForEveryLanguageAndTheProgramsVersion) {
    // Reads the page from the build folder, where the version has already been filled in.
    const std::string page =
        read_file_or_empty(platform::join(platform::join(QUENWICK_BINARY_DIR, "help"), "Quenwick_Help.html"));
    ASSERT_FALSE(page.empty());
    for (const core::Language& l : core::LANGUAGES) {
        SCOPED_TRACE(std::string(l.code));
        EXPECT_NE(page.find("id=\"" + std::string(l.code) + "\""), std::string::npos);
    }
    EXPECT_EQ(test::count_of(page, "Quenwick " + std::string(core::VERSION)), 2);  // the heading and the footer
    // The first '@' in the page has to be the one of "@media". A placeholder in front of it would
    // be found earlier and make the two positions differ.
    EXPECT_EQ(page.find('@'), page.find("@media"));  // nothing left unfilled
}

TEST_F(OpenersTest, OpenLogCreatesAnEmptyLogAndShowsIt) {
    // Opening the log has to create the file even with logging switched off in the settings.
    core::settings().ENABLE_LOG = false;
    ui::apri_log(nullptr, desktop);
    ASSERT_TRUE(platform::is_regular_file(log_path()));
    EXPECT_EQ(platform::status(log_path()).size, 0u);
    EXPECT_TRUE(desktop.errors.empty());
#ifdef _WIN32
    // Windows starts a named program with the path as its argument, while other systems hand the
    // path to the default application.
    EXPECT_EQ(desktop.started, (std::vector<std::vector<std::string>>{{"notepad.exe", log_path()}}));
#else
    EXPECT_EQ(desktop.opened, std::vector<std::string>{log_path()});
#endif
}

TEST_F(OpenersTest, OpenLogKeepsAnExistingLogAsItIs) {
    core::setup_logging(true);
    core::log_info("an earlier entry");
    // Logging is off again before the first read, so the opener runs without it and both reads
    // should see the same bytes.
    core::setup_logging(false);
    const std::string before = read_file_or_empty(log_path());
    ASSERT_FALSE(before.empty());
    ui::apri_log(nullptr, desktop);
    EXPECT_EQ(read_file_or_empty(log_path()), before);
}

TEST_F(OpenersTest, ViewerThatCannotStartIsReportedWithTheLogPath) {
    // Both ways of showing the log are made to fail, since which of them is used depends on the
    // platform.
    desktop.default_app_works = false;
    desktop.program_starts = false;
    core::settings().LANG = "it";
    QWidget parent;
    ui::apri_log(&parent, desktop);
    ASSERT_EQ(desktop.errors.size(), 1u);
    EXPECT_EQ(desktop.errors[0], "Impossibile aprire il log:\n" + log_path());
    // The error has to belong to the window that asked for the log.
    EXPECT_EQ(desktop.error_parents[0], &parent);
}

TEST_F(OpenersTest, LogThatCannotBeCreatedStillStartsTheViewer) {
    // A folder in the log's place: the file cannot be made, even as root.
    platform::create_directories(log_path());
    ui::apri_log(nullptr, desktop);
    // A failure to create the file is not reported by itself; the path still goes to the viewer.
    EXPECT_TRUE(desktop.errors.empty());
#ifdef _WIN32
    EXPECT_EQ(desktop.started.size(), 1u);
#else
    EXPECT_EQ(desktop.opened, std::vector<std::string>{log_path()});
#endif
}

}  // namespace
}  // namespace quenwick

// This program is its own child, so it has its own entry point (wmain on
// Windows, where programs are linked with -municode).
#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    using quenwick::platform::utf8;
    // Tested before GoogleTest sees the arguments, so a child runs no tests. The arguments arrive
    // as wide text and are turned into UTF-8 for the comparison and for the child.
    if (argc == 4 && utf8(argv[1]) == quenwick::kChildFlag) return quenwick::run_help_child(utf8(argv[2]), utf8(argv[3]));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
#else
int main(int argc, char** argv) {
    // Tested before GoogleTest sees the arguments, so a child runs no tests. A normal run with
    // another argument count or no flag falls through to the tests.
    if (argc == 4 && std::string_view(argv[1]) == quenwick::kChildFlag) return quenwick::run_help_child(argv[2], argv[3]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
#endif
