// The user's image survives a run that is killed outright at any moment:
// the built program, with everything it started, is killed outright (SIGKILL,
// or its job ended on Windows) at
// moments spread over a whole run. Afterwards the handed-over TIFF holds the
// bytes the host wrote, or a file that the log names holds exactly those
// bytes. After an in-place save the plug-in's file may legitimately take the
// TIFF's place; it is then whole, never torn or missing. The next run on
// the same file, which finds whatever the killed one left, keeps it too.
// A run killed while it writes the JPEG leaves its temporary file; the next
// export of that JPEG removes it, so nothing stays behind for ever.
//
// More than kept: after any kill, the next run whose plug-in saves nothing
// puts the host's photo back byte for byte, with its time, and leaves
// nothing beside it but the sidecar (and what the user saved), whatever
// step the killed run was at: the backup copy, the page rewrite, either
// ExifTool run, the plug-in session or the steps after a save.
#include "program_fixture.h"

#include "imaging/prepare/vyr_tag.h"
#include "support/wait_until.h"
#include "workflow/json.h"
#include "workflow/run_journal.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace quenwick::workflow {
namespace {

using test::is_the_plugins_save;

using test::log_values;
using test::names_in;
using test::ProgramScene;
using test::ProgramSetup;

constexpr int kMoments = 24;
constexpr int kQuarters = 4;  // a test each, run side by side
const std::string kSidecar = R"({"plugin": "Tinta Prismo", "edits": 4, "look": {"warm": 0.25}})";

// Between two looks for a step that lasts only a moment: short, so that
// the kill comes while the step is still going on.
void catch_the_moment() { std::this_thread::sleep_for(std::chrono::microseconds(200)); }

// The handed-over bytes are in P, or in a file the log names as a backup
// (or as where an earlier backup was set aside); after an in-place save P
// may instead be the plug-in's whole save.
bool image_is_safe(const ProgramScene& scene, bool in_place) {
    if (platform::is_regular_file(scene.P) && platform::read_file(scene.P) == scene.original) return true;
    const std::string log = scene.log_text();
    std::vector<std::string> named = log_values(log, "Original backed up to: ");
    for (const std::string& line : log_values(log, "; kept it as ")) named.push_back(line);
    for (const std::string& path : named)
        if (platform::is_regular_file(path) && platform::read_file(path) == scene.original) return true;
    if (in_place && is_the_plugins_save(scene.P)) return true;
    ADD_FAILURE() << "the handed-over image is lost: " << scene.P
                  << (platform::exists(scene.P) ? " holds other bytes" : " is missing");
    return false;
}

// What the user saved, the JPEG's temporary files (its own and ExifTool's),
// which the next export of that JPEG removes, and the plug-in's own
// temporary file of a save it was killed in, with ExifTool's working file of
// it when the kill came while the plug-in ran ExifTool: they may stay after
// a kill that came during or after a save. Everything else beside the photo
// is the program's own.
bool is_from_a_save(const std::string& name) {
    return name.starts_with("IMG_1.jpg") || name.starts_with("IMG_1_ORV.") || name.ends_with(".orvsim.tmp") ||
           name.ends_with(".orvsim.tmp_exiftool_tmp");
}

RunFiles run_files_of(const ProgramScene& scene) {
    quenwick::test::EnvGuard data("LOCALAPPDATA", scene.data_root.path());
    return run_files_for(scene.P);
}

// After the run that followed a kill, its plug-in saving nothing: the host's
// photo is back as it was handed over, nothing of the program's own is left
// beside it or in the data folder, unless the killed run's plug-in had
// saved in place, which is then the user's photo.
void expect_put_right(const ProgramScene& scene, std::int64_t handed_over_time, bool in_place) {
    const std::string log = scene.log_text();
    EXPECT_EQ(test::log_values(log, "Workflow result: ").back(), "ok=True msg=no_edits") << log;
    std::vector<std::string> names = names_in(scene.photos);
    if (in_place && is_the_plugins_save(scene.P)) {
        // A kill between the save and the removal of the backup keeps the
        // backup, named in the log, as a run that ends early does.
        std::erase_if(names, [](const std::string& n) { return n.starts_with("IMG_1.tif.Quenwick.bak"); });
    } else {
        EXPECT_TRUE(platform::is_regular_file(scene.P) && platform::read_file(scene.P) == scene.original)
            << "the host's photo is not back\n"
            << log;
        EXPECT_EQ(platform::modification_time(scene.P), handed_over_time) << "nor its time";
    }
    std::erase_if(names, is_from_a_save);
    EXPECT_EQ(names, (std::vector<std::string>{"IMG_1.json", "IMG_1.tif"})) << log;
    const RunFiles files = run_files_of(scene);
    EXPECT_EQ(names_in(platform::parent_path(files.journal)), std::vector<std::string>{})
        << "a lock, a journal or a recipe file left in the data folder";
    // The runs' temporary folder: the recipe file lives beside the journal,
    // where the next run finds it, never where nobody looks again.
    for (const std::string& name : names_in(scene.data_root.path()))
        EXPECT_FALSE(name.starts_with("quenwick-")) << "a file left in the temporary folder: " << name;
}

class KilledRuns : public ::testing::Test {
protected:
    void SetUp() override {
        QUENWICK_REQUIRE_BUILT_PROGRAM();
#ifndef _WIN32
        // Whatever the killed program started is handed to us, and reaped here.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
#endif
    }
};

// The moments are spread over a whole run; each test takes a quarter of them.
struct Moments {
    const char* mode;
    int quarter;  // from 0
};

void PrintTo(const Moments& m, std::ostream* out) { *out << m.mode << ", quarter " << m.quarter + 1; }

class CrashSafety : public KilledRuns, public ::testing::WithParamInterface<Moments> {};

TEST_P(CrashSafety, KilledAtAnyMomentTheOriginalIsKept) {
    const std::string mode = GetParam().mode;
    const bool in_place = mode == "in_place";
    // An in-place save is the user's new image; kept so that it can be checked.
    // Without a display an error box cannot open, so a failed run ends
    // instead of waiting for a click that never comes.
    ProgramScene scene(ProgramSetup{.delete_tiff = !in_place, .mode = mode, .delay_ms = 150, .qt_platform = "xcb"});

    // One whole run, to learn how long a run takes and that it succeeds.
    scene.fresh_photo(kSidecar);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(scene.run({scene.P}), 0);
    const auto duration = std::chrono::steady_clock::now() - started;
    ASSERT_NE(scene.log_text().find("Workflow result: ok=True"), std::string::npos) << scene.log_text();

    const int first = GetParam().quarter * kMoments / kQuarters;
    for (int k = first; k < first + kMoments / kQuarters; ++k) {
        const auto moment = duration * (k + 0.5) / kMoments;
        scene.fresh_photo(kSidecar);
        const std::int64_t handed_over_time = platform::modification_time(scene.P);
        test::RunningProgram program = scene.start({scene.P});
        std::this_thread::sleep_for(moment);
        program.kill_everything();

        const std::string log = scene.log_text();
        const std::size_t last_line = log.find_last_of('\n', log.size() > 1 ? log.size() - 2 : 0);
        SCOPED_TRACE("killed after " +
                     std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(moment).count()) +
                     " ms; last log line: " + (last_line == std::string::npos ? log : log.substr(last_line + 1)));

        EXPECT_TRUE(image_is_safe(scene, in_place)) << "after the kill";

        // The next hand-over of the same file finds what the killed run left
        // (a prepared TIFF, its backup, half-written temporary files) and
        // must not lose it either, whether it succeeds or not.
        scene.run({scene.P}, "nothing");
        EXPECT_TRUE(image_is_safe(scene, in_place)) << "after the next run\n" << scene.log_text();
        expect_put_right(scene, handed_over_time, in_place);
    }
}

std::vector<Moments> every_quarter() {
    std::vector<Moments> all;
    for (const char* mode : {"export", "nothing", "in_place"})
        for (int quarter = 0; quarter < kQuarters; ++quarter) all.push_back({mode, quarter});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Outcomes, CrashSafety, ::testing::ValuesIn(every_quarter()),
                         [](const ::testing::TestParamInfo<Moments>& info) {
                             return std::string(info.param.mode) + "_Quarter" + std::to_string(info.param.quarter + 1);
                         });

// Kills at the moment the killed run's log reaches a step, or a file
// appears; each leaves another state of the photo and its backup.
struct KillPoint {
    const char* what;
    const char* mode;
    const char* log_line;  // killed as soon as the log holds this
    bool large_photo;      // a copy that lasts long enough to be caught midway
};

void PrintTo(const KillPoint& point, std::ostream* out) { *out << point.what; }

class KilledAtAStep : public KilledRuns, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(KilledAtAStep, TheNextRunPutsThePhotoBack) {
    const KillPoint& point = GetParam();
    const bool in_place = std::string(point.mode) == "in_place";
    ProgramScene scene(ProgramSetup{.delete_tiff = false, .mode = point.mode, .delay_ms = 150, .qt_platform = "xcb"});
    std::optional<std::string> large;
    if (point.large_photo) {
        quenwick::test::TiffOptions options;
        options.width = 4000;
        options.height = 3000;
        options.bits = 16;
        options.icc_profile = quenwick::test::icc_path("sRGB-v4.icc");
        large = scene.dir / "large.tif";
        quenwick::test::make_tiff(*large, options);
    }
    std::string backup;
    const auto reached = [&] {
        if (point.log_line) return scene.log_text().find(point.log_line) != std::string::npos;
        // The backup begun and not yet whole.
        return platform::is_regular_file(backup) && platform::status(backup).size < scene.original.size();
    };

    // A kill can come a moment too late for a short step: try a few runs.
    bool caught = false;
    std::int64_t handed_over_time = 0;
    for (int attempt = 0; attempt < 8 && !caught; ++attempt) {
        scene.fresh_photo(kSidecar);
        backup = scene.P + ".Quenwick.bak";
        if (large) {
            platform::copy_file(*large, scene.P, platform::CopyMode::with_times_and_attributes);
            scene.original = platform::read_file(*large);
        }
        handed_over_time = platform::modification_time(scene.P);
        test::RunningProgram program = scene.start({scene.P});
        (void)test::wait_until([&] { return reached() || program.has_ended(); }, std::chrono::seconds(60),
                               catch_the_moment);
        program.kill_everything();
        caught = reached() && !test::log_values(scene.log_text(), "Workflow result: ").size();
        if (point.log_line == nullptr) caught = caught && platform::is_regular_file(backup);
    }
    ASSERT_TRUE(caught) << "no run was killed at that step\n" << scene.log_text();
    EXPECT_TRUE(image_is_safe(scene, in_place)) << "after the kill";
    const RunFiles files = run_files_of(scene);
    EXPECT_TRUE(platform::is_regular_file(files.journal)) << "the killed run left no journal";

    scene.run({scene.P}, "nothing");
    const std::string log = scene.log_text();
    EXPECT_NE(log.find("[WARNING] Found the journal of an interrupted run on this photo: " + files.journal),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[INFO] Interrupted run repaired: " + files.photo), std::string::npos) << log;
    if (point.log_line == nullptr) {
        EXPECT_NE(log.find("[WARNING] Removed " + backup + ", an incomplete backup left by an interrupted run"),
                  std::string::npos)
            << log;
    }
    expect_put_right(scene, handed_over_time, in_place);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, KilledAtAStep,
    ::testing::Values(KillPoint{"DuringTheBackupCopy", "nothing", nullptr, true},
                      KillPoint{"BetweenBackupAndPreparation", "nothing", "Original backed up to: ", false},
                      KillPoint{"DuringThePageRewrite", "nothing", "Duplicating frame 0 -> frame 1", true},
                      KillPoint{"DuringTheMetadataRestore", "nothing", "-tagsFromFile", false},
                      KillPoint{"DuringTheTagWrite", "nothing", "-config", false},
                      KillPoint{"DuringThePluginSession", "nothing", "Launching Orv and waiting", false},
                      KillPoint{"AfterAnExportWasSaved", "export", "Orv export detected: processing", false},
                      KillPoint{"AfterAnInPlaceSave", "in_place", "TIFF modified in place: processing", false}),
    [](const ::testing::TestParamInfo<KillPoint>& info) { return std::string(info.param.what); });

bool is_working_file(const std::string& name) {
    for (const char* mark : {".Quenwick-", ".tmp", ".bak", "_exiftool_tmp", ".OrvRun"}) {
        if (name.find(mark) != std::string::npos) return true;
    }
    return false;
}

TEST_F(KilledRuns, KilledDuringTheExportTheNextExportLeavesNothingBehind) {
    ProgramScene scene(ProgramSetup{.delete_tiff = false, .mode = "in_place", .qt_platform = "xcb"});
    // A photo large enough that writing its JPEG takes a moment to catch.
    quenwick::test::TiffOptions options;
    options.width = 3000;
    options.height = 2000;
    options.icc_profile = quenwick::test::icc_path("sRGB-v4.icc");
    options.metadata = false;
    const std::string photo = scene.dir / "large.tif";
    quenwick::test::make_tiff(photo, options);

    const auto export_temporary = [&] {
        const auto names = names_in(scene.photos);
        return std::any_of(names.begin(), names.end(),
                           [](const std::string& n) { return n.starts_with("IMG_1.jpg.Quenwick-"); });
    };
    // The temporary JPEG lives only while the pixels are written; a kill can
    // come a moment too late, so try a few runs.
    bool caught = false;
    for (int attempt = 0; attempt < 8 && !caught; ++attempt) {
        scene.fresh_photo(kSidecar);
        platform::copy_file(photo, scene.P, platform::CopyMode::content_only);
        scene.original = platform::read_file(photo);
        test::RunningProgram program = scene.start({scene.P});
        (void)test::wait_until([&] { return export_temporary() || program.has_ended(); }, std::chrono::seconds(60),
                               catch_the_moment);
        program.kill_everything();
        caught = export_temporary();
    }
    ASSERT_TRUE(caught) << "no run was killed while it wrote the JPEG\n" << scene.log_text();
    EXPECT_TRUE(image_is_safe(scene, true));

    ASSERT_EQ(scene.run({scene.P}), 0);
    const std::string log = scene.log_text();
    EXPECT_NE(log.find("Workflow result: ok=True"), std::string::npos) << log;
    EXPECT_NE(log.find(", left by an interrupted JPEG export"), std::string::npos) << log;
    auto names = names_in(scene.photos);
    // The killed run had not processed its in-place save: its backup stays
    // (the next run keeps it under a free name), holding the host's photo.
    const std::string kept = scene.P + ".Quenwick.bak.1";
    EXPECT_TRUE(platform::is_regular_file(kept) && platform::read_file(kept) == scene.original)
        << ::testing::PrintToString(names);
    std::erase(names, platform::file_name(kept));
    EXPECT_TRUE(std::none_of(names.begin(), names.end(), is_working_file)) << ::testing::PrintToString(names);
    EXPECT_TRUE(std::find(names.begin(), names.end(), "IMG_1.jpg") != names.end()) << ::testing::PrintToString(names);
}

}  // namespace
}  // namespace quenwick::workflow
