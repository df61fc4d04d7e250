// Every way out of a run, and the repair of a run killed at each step, with
// the run's outside programs scripted: a plug-in that saves what its case
// asks for, and an ExifTool whose preparation and export succeed, fail or
// never come back. No child process starts, so the whole table runs in
// milliseconds; the same cases with the real tools are in test_workflow.cpp
// and test_crash_safety.cpp.
#include "ways_out.h"
#include "workflow_fixture.h"

#include "core/photo_files.h"
#include "imaging/prepare/vyr_tag.h"
#include "workflow/json.h"
#include "workflow/run_journal.h"
#include "workflow/run_tools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quenwick::workflow {
namespace {

using test::expect_way_out;
using test::kEarlierEdit;
using test::names_in;
using test::saved_recipe;
using test::snapshot;
using test::Snapshot;
using test::WayOut;
using test::ways_out;

using Names = std::vector<std::string>;

// A TIFF as the host or the plug-in writes it, the recipe (if any) on page 1;
// made in this process, with no metadata, which would take ExifTool.
// `edited`: as the plug-in saves it, its pixels changed.
void write_tiff(const std::string& path, const std::optional<std::string>& recipe, bool edited = false) {
    test::TiffOptions options;
    options.metadata = false;
    if (edited) options.width = 60;
    if (recipe) options.vyr_tags.push_back({1, test::VyrTag::Type::ascii, *recipe});
    test::make_tiff(path, options);
}

// A kill at one step: thrown by a scripted tool, caught by nothing in the
// run, it leaves the files as they were at that moment.
struct Killed {};

// The simulator's modes, played in this process.
class ScriptedTools final : public RunTools {
public:
    std::string mode = "in_place";
    // Called at the start of each tool, by name; it may throw.
    std::function<void(const std::string&)> at = [](const std::string&) {};
    std::vector<std::string> plugin_argv;
    std::optional<std::string> plugin_saw;  // the recipe the plug-in found in the TIFF

    std::optional<std::string> find_exiftool(const std::optional<std::string>& configured) override {
        return configured;
    }
    imaging::ExifToolDefect exiftool_defect(const std::string&) override { return imaging::ExifToolDefect::none; }
    // Page 0 over page 1: the file is rewritten.
    void duplica_frame0_su_frame1(const std::string& tiff, const std::string&) override {
        at("duplica_frame0_su_frame1");
        write_tiff(tiff, std::nullopt);
    }
    void scrivi_tag_in_tiff(const std::string& tiff, const std::string& recipe, const std::string&, const std::string&,
                            const std::optional<std::string>&) override {
        at("scrivi_tag_in_tiff");
        write_tiff(tiff, recipe);
    }
    std::int64_t run_plugin(const std::vector<std::string>& argv) override {
        at("run_plugin");
        plugin_argv = argv;
        const std::string& tiff = argv.at(1);
        plugin_saw = imaging::leggi_tag_da_tiff(tiff);
        if (mode == "nothing") return 0;
        if (mode == "remove_tiff") {
            platform::remove_file(tiff);
            return 0;
        }
        if (mode == "not_tiff") {
            platform::write_file(tiff, "this is not a TIFF");
            return 0;
        }
        std::optional<std::string> saved = saved_recipe(plugin_saw, "Tinta Prismo");
        if (mode == "tag_missing") saved.reset();
        if (mode == "half_then_crash") {
            const std::string whole = tiff + ".whole";
            write_tiff(whole, saved, true);
            const std::string bytes = platform::read_file(whole);
            platform::remove_file(whole);
            platform::write_file(tiff, bytes.substr(0, bytes.size() / 2));
            return 134;
        }
        if (mode == "export" || mode == "both") write_tiff(core::photo_names(tiff).orv_export, saved, true);
        if (mode != "export") write_tiff(tiff, saved, true);
        at("after the save");
        return mode == "in_place_exit_3" ? 3 : 0;
    }
    void converti_tiff_jpeg(const std::string&, const std::string& jpeg, const std::string&, const core::Settings&,
                            const std::string&) override {
        at("converti_tiff_jpeg");
        platform::write_file(jpeg, "\xFF\xD8\xFF\xE0 scripted");
    }
};

class ScriptedRun : public test::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        core::Settings& s = core::settings();
        s.ASK_PLUGIN = false;
        s.DELETE_TIFF = false;
        s.DISCLAIMER_ACCEPTED = true;
        s.EXIFTOOL_PATH = dir_ / "exiftool";
        s.ORV_BASE_PATH = base_;
        // Found by its name; never started.
        test::put_file(platform::join(platform::join(base_, "bin"), "Orv 7 Tinta Prismo.exe"));
        platform::create_directories(photos_);
    }

    // The host's photo, its time well in the past, so that no save lands on its tick.
    void make_photo() {
        write_tiff(P_, std::nullopt);
        const std::filesystem::path file = test::fs_path(P_);
        std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) - std::chrono::hours(1));
    }

    WorkflowResult run() {
        test::AnsweringChooser chooser;
        return esegui_workflow(P_, chooser, core::settings(), tools_);
    }

    test::TempDir dir_;
    const std::string base_ = dir_ / "suite";
    const std::string photos_ = dir_ / "photos";
    const std::string P_ = platform::join(photos_, "IMG_1.tif");
    const std::string sidecar_ = platform::join(photos_, "IMG_1.json");
    ScriptedTools tools_;
};

// ---- every way out after the plug-in ran ------------------------------------

class ScriptedWayOut : public ScriptedRun, public ::testing::WithParamInterface<WayOut> {};

TEST_P(ScriptedWayOut, LeavesTheDiskAsPromised) {
    const WayOut& c = GetParam();
    make_photo();
    if (c.sidecar) platform::write_file(sidecar_, kEarlierEdit);
    const Snapshot original = snapshot(P_);
    core::settings().DELETE_TIFF = c.delete_tiff;
    tools_.mode = c.mode;

    const WorkflowResult result = run();

    expect_way_out(c, result, photos_, original, log_text());
    ASSERT_EQ(tools_.plugin_argv.size(), 2u);
    EXPECT_EQ(tools_.plugin_argv[1], P_);
    EXPECT_EQ(tools_.plugin_saw, c.sidecar ? std::optional(kEarlierEdit) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScriptedWayOut, ::testing::ValuesIn(ways_out()),
                         [](const ::testing::TestParamInfo<WayOut>& info) { return std::string(info.param.name); });

// ---- a tool that fails or never comes back ----------------------------------

// Each failure of a step ends the run with its message, the photo as it was
// handed over (or the backup named), and nothing of the run beside it.
TEST_F(ScriptedRun, AFailingStepEndsWithItsMessageAndThePhotoAsHandedOver) {
    struct Case {
        const char* tool;
        std::function<void()> fail;
        std::string message;  // the start of the text
        bool backup_kept;     // else the photo is as handed over, with nothing beside it
    };
    const std::vector<std::string> command = {"exiftool", "-x"};
    const Case cases[] = {
        {"duplica_frame0_su_frame1", [&] { throw imaging::ExifToolExitError(1, command, "", "Error: bad file"); },
         test::message_prefix("err_prepare_tiff"), false},
        {"scrivi_tag_in_tiff", [&] { throw imaging::ExifToolTimeoutError(command, std::chrono::seconds(120)); },
         test::message_prefix("err_prepare_tiff"), false},
        // The photo stays prepared: the plug-in may have begun a session.
        {"run_plugin", [] { throw platform::FileSystemError(2, 2, "No such file", "Orv.exe"); },
         test::message_prefix("err_launch_orv"), true},
        {"converti_tiff_jpeg", [&] { throw imaging::ExifToolTimeoutError(command, std::chrono::seconds(120)); },
         test::message_prefix("err_jpeg"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        std::filesystem::remove_all(test::fs_path(photos_));
        platform::create_directories(photos_);
        make_photo();
        platform::write_file(sidecar_, kEarlierEdit);
        const Snapshot original = snapshot(P_);
        tools_.at = [&](const std::string& tool) {
            if (tool == c.tool) c.fail();
        };

        const WorkflowResult result = run();

        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.text.starts_with(c.message)) << result.text;
        const std::string backup = P_ + ".Quenwick.bak";
        if (c.backup_kept) {
            EXPECT_EQ(names_in(photos_), (Names{"IMG_1.json", "IMG_1.tif", "IMG_1.tif.Quenwick.bak"}));
            EXPECT_EQ(test::read_file_or_empty(backup), *original.bytes);
            EXPECT_TRUE(result.text.ends_with(core::t("err_backup_kept", backup))) << "and the message names it";
        } else {
            EXPECT_EQ(names_in(photos_), (Names{"IMG_1.json", "IMG_1.tif"}));
            EXPECT_TRUE(snapshot(P_) == original) << "bytes and time as handed over";
        }
    }
}

// ---- a run killed at a step, and the run after it ---------------------------

struct KillPoint {
    const char* what;
    const char* mode;
    const char* tool;  // killed as this tool starts
};

void PrintTo(const KillPoint& point, std::ostream* out) { *out << point.what; }

class ScriptedKill : public ScriptedRun, public ::testing::WithParamInterface<KillPoint> {};

// The killed run leaves its journal; the next run, its plug-in saving
// nothing, puts the photo back byte for byte with its time, or keeps the
// user's save with the backup beside it, and leaves nothing of its own.
TEST_P(ScriptedKill, TheNextRunPutsThePhotoBack) {
    const KillPoint& point = GetParam();
    make_photo();
    platform::write_file(sidecar_, kEarlierEdit);
    const Snapshot original = snapshot(P_);
    tools_.mode = point.mode;
    tools_.at = [&](const std::string& tool) {
        if (tool == point.tool) throw Killed{};
    };
    EXPECT_THROW(run(), Killed);
    const RunFiles files = run_files_for(P_);
    ASSERT_TRUE(platform::is_regular_file(files.journal)) << "the killed run left no journal";

    tools_.mode = "nothing";
    tools_.at = [](const std::string&) {};
    const WorkflowResult result = run();

    EXPECT_EQ(result.text, "no_edits");
    EXPECT_TRUE(log_has("[INFO] Interrupted run repaired: " + files.photo)) << log_text();
    const bool saved_in_place = std::string(point.mode) == "in_place";
    if (saved_in_place) {
        EXPECT_EQ(imaging::leggi_tag_da_tiff(P_), saved_recipe(kEarlierEdit, "Tinta Prismo")) << "the save is kept";
        // The killed run's backup, set aside for the next run's own.
        EXPECT_EQ(names_in(photos_), (Names{"IMG_1.json", "IMG_1.tif", "IMG_1.tif.Quenwick.bak.1"}));
        EXPECT_EQ(test::read_file_or_empty(P_ + ".Quenwick.bak.1"), *original.bytes) << "with the backup beside it";
    } else {
        EXPECT_TRUE(snapshot(P_) == original) << "bytes and time as handed over";
        Names left = names_in(photos_);
        std::erase(left, "IMG_1_ORV.tif");  // what the user saved
        EXPECT_EQ(left, (Names{"IMG_1.json", "IMG_1.tif"}));
    }
    EXPECT_EQ(names_in(platform::parent_path(files.journal)), Names{}) << "a lock, a journal or a recipe file left";
}

INSTANTIATE_TEST_SUITE_P(Steps, ScriptedKill,
                         ::testing::Values(KillPoint{"DuringThePageRewrite", "nothing", "duplica_frame0_su_frame1"},
                                           KillPoint{"DuringTheTagWrite", "nothing", "scrivi_tag_in_tiff"},
                                           KillPoint{"DuringThePluginSession", "nothing", "run_plugin"},
                                           KillPoint{"AfterAnExportWasSaved", "export", "after the save"},
                                           KillPoint{"AfterAnInPlaceSave", "in_place", "after the save"},
                                           KillPoint{"DuringTheExport", "in_place", "converti_tiff_jpeg"}),
                         [](const ::testing::TestParamInfo<KillPoint>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace quenwick::workflow
