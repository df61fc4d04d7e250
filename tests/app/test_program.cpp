// The built program, started as the host starts it, on a machine without a
// display. A run that has to show a window it cannot show tells so on
// standard error and fails with a status that says so, never with a crash.
// A machine without a display exists only under X11 and Wayland: a Windows
// program always has a desktop, and these tests do not run there.
#include "core/settings.h"
#include "platform/platform.h"
#include "support/data_folder_test.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace quenwick::app {
namespace {

using test::EnvGuard;
using ::testing::HasSubstr;

class ProgramTest : public test::DataFolderTest {
protected:
    void SetUp() override {
#ifdef _WIN32
        GTEST_SKIP() << "a Windows program always has a desktop to show its windows on";
#endif
    }

    // Runs the program without any display, with its data folder in the
    // test's own folder and `display` as its DISPLAY when given.
    platform::CapturedRun run_program(const std::vector<std::string>& args,
                                      const std::optional<std::string>& display = std::nullopt) {
        EnvGuard no_display("DISPLAY", display);
        EnvGuard no_wayland("WAYLAND_DISPLAY", std::nullopt);
        EnvGuard no_platform("QT_QPA_PLATFORM", std::nullopt);
        EnvGuard data_folder("LOCALAPPDATA", tmp_.path());
        std::vector<std::string> argv = {quenwick::test::fixture_program("quenwick")};
        argv.insert(argv.end(), args.begin(), args.end());
        return platform::run_captured(argv, std::chrono::seconds(60));
    }

    // A settings file with the disclaimer accepted and, unless told
    // otherwise, every other setting at its default.
    void write_accepted_config(bool ask_plugin, const std::optional<std::string>& exiftool = std::nullopt) {
        core::Settings s;
        s.DISCLAIMER_ACCEPTED = true;
        s.ASK_PLUGIN = ask_plugin;
        s.EXIFTOOL_PATH = exiftool;
        write_settings(s);
    }
};

TEST_F(ProgramTest, AFailedEditWithoutADisplayEndsOnStandardErrorWithAFailureStatus) {
    write_accepted_config(false);
    const std::string missing = tmp_ / "IMG_1.tif";
    const platform::CapturedRun run = run_program({missing, "ignored"});
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_THAT(run.err, HasSubstr("File not found:\n" + missing));
    EXPECT_THAT(log_text(), HasSubstr("=== Quenwick start (argv=['" + missing + "', 'ignored']) ==="));
    EXPECT_THAT(log_text(), HasSubstr("[INFO] Workflow result: ok=False msg=File not found:\n" + missing));
    EXPECT_THAT(log_text(), HasSubstr("[INFO] === Quenwick end ==="));
}

TEST_F(ProgramTest, AChooserThatCannotOpenEndsTheEditAsAnUnexpectedErrorAndLeavesTheImageAlone) {
    write_accepted_config(true, QUENWICK_EXIFTOOL);
    const std::string image = tmp_ / "IMG_1.tif";
    platform::write_file(image, "the host's image");
    const platform::CapturedRun run = run_program({image});
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_THAT(run.err, HasSubstr("Unexpected error:\nDisplayError: "));
    EXPECT_THAT(log_text(), HasSubstr("[ERROR] Unhandled error in the workflow"));
    EXPECT_EQ(platform::read_file(image), "the host's image");
    EXPECT_FALSE(platform::exists(image + ".Quenwick.bak"));
}

TEST_F(ProgramTest, AWindowThatCannotBeOpenedIsAFailureNotACrash) {
    const struct {
        const char* name;
        std::optional<std::string> display;
        const char* expected;
    } cases[] = {
        {"no display at all", std::nullopt, "DisplayError"},
        // Qt would abort() when it cannot reach the display it was given.
        {"a display nobody serves", ":97", "cannot open a window"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(platform::exists("/tmp/.X11-unix/X97"));
        const platform::CapturedRun run = run_program({}, c.display);  // the first start asks for the disclaimer
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_THAT(run.err, HasSubstr(c.expected));
        EXPECT_THAT(platform::read_file(platform::join(data_dir(), "config.ini")),
                    HasSubstr("disclaimer_accepted = false"));
    }
}

}  // namespace
}  // namespace quenwick::app
