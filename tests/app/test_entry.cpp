// One run of the program through every path of its lifecycle, with stand-in
// windows that record what the run asked of them, a real settings file and
// the real log in a data folder of each test's own.
#include "app/entry.h"

#include "support/data_folder_test.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/texts.h"
#include "platform/error.h"
#include "platform/platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>

namespace quenwick::app {
namespace {

using test::EnvGuard;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Records every window the run opens and the workflow call, in order.
class RecordingShell : public Shell {
public:
    std::vector<std::string> calls;
    bool accept_disclaimer = true;
    bool windows_available = true;
    std::function<void()> while_disclaimer_open = [] {};
    std::function<workflow::WorkflowResult(const std::string&)> workflow = [](const std::string&) {
        return workflow::WorkflowResult{true, "done"};
    };
    std::string disclaimer_language;

    bool mostra_disclaimer() override {
        open_window("disclaimer");
        disclaimer_language = core::settings().LANG;
        while_disclaimer_open();
        return accept_disclaimer;
    }
    void show_error(const std::string& message) override { open_window("error: " + message); }
    void mostra_config() override { open_window("config"); }
    workflow::WorkflowResult esegui_workflow(const std::string& path) override {
        calls.push_back("workflow: " + path);
        return workflow(path);
    }

private:
    void open_window(const std::string& call) {
        if (!windows_available) throw platform::Error("DisplayError", "no display to show a window on");
        calls.push_back(call);
    }
};

class EntryTest : public test::DataFolderTest {
protected:
    // The settings file the program writes with these settings and every
    // other one at its default.
    void write_config(bool disclaimer_accepted, bool enable_log = true, const std::string& language = "en") {
        core::Settings s;
        s.DISCLAIMER_ACCEPTED = disclaimer_accepted;
        s.ENABLE_LOG = enable_log;
        s.LANG = language;
        write_settings(s);
    }

    std::string config_text() const { return platform::read_file(config_path()); }

    int run_capturing_stderr(const std::vector<std::string>& args) {
        ::testing::internal::CaptureStderr();
        const int status = run(args, shell_);
        stderr_ = ::testing::internal::GetCapturedStderr();
        return status;
    }

    RecordingShell shell_;
    std::string stderr_;
};

TEST(FormatArgv, QuotesEachArgumentAndDoublesBackslashes) {
    const struct {
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {{}, "[]"},
        {{"a"}, "['a']"},
        {{"a", "C:\\x"}, "['a', 'C:\\\\x']"},
        {{""}, "['']"},
        {{"C:\\Foto\\IMG 1.tif", "è"}, "['C:\\\\Foto\\\\IMG 1.tif', 'è']"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(format_argv(c.args), c.expected);
    }
}

TEST_F(EntryTest, NoArgumentOpensTheSettingsWindowThenWritesTheEndLine) {
    write_config(true);
    EXPECT_EQ(run({}, shell_), 0);
    EXPECT_THAT(shell_.calls, ElementsAre("config"));
    EXPECT_THAT(log_lines(), ElementsAre("[INFO] === Quenwick start (argv=[]) ===",
                                         "[INFO] No parameter: opening the configuration window.",
                                         "[INFO] === Quenwick end ==="));
}

TEST_F(EntryTest, OnlyTheFirstOfSeveralArgumentsReachesTheWorkflow) {
    write_config(true);
    EXPECT_EQ(run({"C:\\Foto\\a.tif", "b.tif"}, shell_), 0);
    EXPECT_THAT(shell_.calls, ElementsAre("workflow: C:\\Foto\\a.tif"));
    EXPECT_THAT(log_lines(), ElementsAre("[INFO] === Quenwick start (argv=['C:\\\\Foto\\\\a.tif', 'b.tif']) ===",
                                         "[INFO] Workflow result: ok=True msg=done",
                                         "[INFO] === Quenwick end ==="));
}

TEST_F(EntryTest, AnEmptyFirstArgumentIsStillAPathForTheWorkflow) {
    write_config(true);
    EXPECT_EQ(run({""}, shell_), 0);
    EXPECT_THAT(shell_.calls, ElementsAre("workflow: "));
}

TEST_F(EntryTest, SuccessfulResultsShowNoErrorBox) {
    write_config(true);
    for (const char* word : {"cancelled", "no_edits", "done"}) {
        SCOPED_TRACE(word);
        shell_.calls.clear();
        shell_.workflow = [word](const std::string&) { return workflow::WorkflowResult{true, word}; };
        EXPECT_EQ(run({"a.tif"}, shell_), 0);
        EXPECT_THAT(shell_.calls, ElementsAre("workflow: a.tif"));
        EXPECT_THAT(log_text(), HasSubstr(std::string("[INFO] Workflow result: ok=True msg=") + word));
    }
}

TEST_F(EntryTest, AFailedResultGoesToTheErrorBoxUnchangedAndTheStatusStaysZero) {
    write_config(true);
    const std::string message = "File not found:\nC:\\missing.tif";
    shell_.workflow = [&](const std::string&) { return workflow::WorkflowResult{false, message}; };
    EXPECT_EQ(run({"C:\\missing.tif"}, shell_), 0);
    EXPECT_THAT(shell_.calls, ElementsAre("workflow: C:\\missing.tif", "error: " + message));
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "[INFO] Workflow result: ok=False msg=File not found:");
    EXPECT_EQ(lines[2], "C:\\missing.tif");
    EXPECT_EQ(lines[3], "[INFO] === Quenwick end ===");
}

TEST_F(EntryTest, AnErrorEscapingTheWorkflowBecomesTheUnexpectedErrorWithItsKindAndTrace) {
    write_config(true, true, "it");
    const struct {
        std::function<void()> raise;
        std::string kind_and_text;
    } cases[] = {
        {[] { throw platform::Error("DisplayError", "no desktop"); }, "DisplayError: no desktop"},
        {[] { throw std::runtime_error("boom"); }, "std::runtime_error: boom"},
        {[] { throw 42; }, "UnknownError: an error of unknown type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind_and_text);
        shell_.calls.clear();
        shell_.workflow = [&](const std::string&) -> workflow::WorkflowResult {
            c.raise();
            return {};
        };
        EXPECT_EQ(run({"a.tif"}, shell_), 0);
        // The settings file asks for Italian, and the message follows it.
        const std::string expected = "Errore imprevisto:\n" + c.kind_and_text;
        EXPECT_THAT(shell_.calls, ElementsAre("workflow: a.tif", "error: " + expected));
        EXPECT_THAT(log_text(), HasSubstr("[ERROR] Unhandled error in the workflow"));
        EXPECT_THAT(log_text(), HasSubstr("[INFO] Workflow result: ok=False msg=" + quenwick::test::with_line_ends(expected)));
    }
    EXPECT_THAT(log_text(), HasSubstr(quenwick::test::with_line_ends("no desktop\n  raised in ")));  // the trace says where it arose
}

TEST_F(EntryTest, FirstStartShowsTheDisclaimerInEnglishAndAcceptSavesTheAcceptance) {
    EXPECT_EQ(run({}, shell_), 0);
    EXPECT_THAT(shell_.calls, ElementsAre("disclaimer", "config"));
    EXPECT_EQ(shell_.disclaimer_language, "en");
    EXPECT_THAT(config_text(), HasSubstr("disclaimer_accepted = true"));
    EXPECT_THAT(log_lines(), ElementsAre("[INFO] === Quenwick start (argv=[]) ===",
                                         "[INFO] Showing first-run disclaimer.", "[INFO] Disclaimer accepted.",
                                         "[INFO] No parameter: opening the configuration window.",
                                         "[INFO] === Quenwick end ==="));

    // Accepted once, never asked again.
    shell_.calls.clear();
    core::settings() = core::Settings{};
    EXPECT_EQ(run({}, shell_), 0);
    EXPECT_THAT(shell_.calls, ElementsAre("config"));
}

TEST_F(EntryTest, DeclineEndsTheRunAtOnceWithoutSavingOrLookingAtTheArgument) {
    shell_.accept_disclaimer = false;
    EXPECT_EQ(run({"a.tif"}, shell_), 0);
    EXPECT_THAT(shell_.calls, ElementsAre("disclaimer"));
    EXPECT_THAT(config_text(), HasSubstr("disclaimer_accepted = false"));
    EXPECT_THAT(log_lines(), ElementsAre("[INFO] === Quenwick start (argv=['a.tif']) ===",
                                         "[INFO] Showing first-run disclaimer.",
                                         "[INFO] Disclaimer declined: exiting."));

    // Declined, so asked again at the next start.
    shell_.calls.clear();
    core::settings() = core::Settings{};
    EXPECT_EQ(run({"a.tif"}, shell_), 0);
    EXPECT_THAT(shell_.calls, ElementsAre("disclaimer"));
}

TEST_F(EntryTest, AnAcceptanceThatCannotBeSavedIsLoggedAndTheRunGoesOn) {
    write_config(false);
    // While the disclaimer is open, something puts a folder where config.ini was.
    shell_.while_disclaimer_open = [&] {
        platform::remove_file(config_path());
        platform::create_directories(config_path());
    };
    EXPECT_EQ(run({"a.tif"}, shell_), 0);
    EXPECT_THAT(shell_.calls, ElementsAre("disclaimer", "workflow: a.tif"));
    const auto lines = log_lines();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[1], "[INFO] Showing first-run disclaimer.");
    EXPECT_EQ(lines[2], "[ERROR] Could not save disclaimer acceptance");
    EXPECT_THAT(lines[3], HasSubstr("FileSystemError"));
    EXPECT_THAT(log_text(), HasSubstr("[INFO] Disclaimer accepted."));
    EXPECT_THAT(log_text(), HasSubstr("[INFO] === Quenwick end ==="));
}

TEST_F(EntryTest, WithTheLogSwitchedOffTheRunIsTheSameAndWritesNoLog) {
    write_config(true, false);
    shell_.workflow = [](const std::string&) { return workflow::WorkflowResult{false, "Error"}; };
    EXPECT_EQ(run({"a.tif"}, shell_), 0);
    EXPECT_THAT(shell_.calls, ElementsAre("workflow: a.tif", "error: Error"));
    EXPECT_EQ(run({}, shell_), 0);
    EXPECT_FALSE(platform::exists(log_path()));
}

// Failures that keep the run from starting at all: a status other than zero,
// the message on standard error and in the error box.
TEST_F(EntryTest, SettingsThatCannotBeLoadedStopTheRunWithAnErrorBox) {
    const struct {
        const char* name;
        std::function<void()> break_it;
        const char* expected;
    } cases[] = {
        {"settings file not UTF-8",
         [&] {
             platform::create_directories(data_dir());
             platform::write_file(config_path(), "[settings]\nlanguage = \xff\xfe\n");
         },
         "EncodingError: "},
        {"data folder cannot be made",
         [&] { platform::write_file(data_dir(), "a file where the data folder belongs"); }, "FileSystemError: "},
        {"first settings file cannot be written",
         [&] { platform::create_directories(config_path()); }, "FileSystemError: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(test::fs_path(data_dir()));
        c.break_it();
        shell_.calls.clear();
        core::settings() = core::Settings{};

        EXPECT_NE(run_capturing_stderr({"a.tif"}), 0);
        ASSERT_EQ(shell_.calls.size(), 1u);
        EXPECT_THAT(shell_.calls[0], HasSubstr(std::string("error: Unexpected error:\n") + c.expected));
        EXPECT_THAT(stderr_, HasSubstr(std::string("Unexpected error:\n") + c.expected));
        EXPECT_FALSE(platform::is_regular_file(log_path()));
    }
}

TEST_F(EntryTest, WithoutAnyWindowTheMessageGoesToStandardErrorAndTheStatusIsNotZero) {
    shell_.windows_available = false;

    SCOPED_TRACE("the error box of a failed edit");
    write_config(true);
    shell_.workflow = [](const std::string&) { return workflow::WorkflowResult{false, "File not found:\na.tif"}; };
    EXPECT_NE(run_capturing_stderr({"a.tif"}), 0);
    EXPECT_THAT(stderr_, HasSubstr("File not found:\na.tif"));
    EXPECT_THAT(log_text(), HasSubstr("[ERROR] Could not show the error box"));
    EXPECT_THAT(log_text(), HasSubstr("[INFO] === Quenwick end ==="));

    for (const bool accepted : {false, true}) {
        SCOPED_TRACE(accepted ? "the settings window" : "the disclaimer");
        core::setup_logging(false);
        platform::remove_file(log_path());
        write_config(accepted);
        core::settings() = core::Settings{};
        EXPECT_NE(run_capturing_stderr({}), 0);
        EXPECT_THAT(stderr_, HasSubstr("Unexpected error:\nDisplayError: no display"));
        EXPECT_THAT(log_text(), HasSubstr("[ERROR] Run stopped by an unhandled error"));
        EXPECT_THAT(log_text(), Not(HasSubstr("=== Quenwick end ===")));
        EXPECT_THAT(config_text(), HasSubstr(accepted ? "disclaimer_accepted = true" : "disclaimer_accepted = false"));
    }
    EXPECT_THAT(shell_.calls, ElementsAre("workflow: a.tif"));
}

}  // namespace
}  // namespace quenwick::app
