// Whole edits by the built program while a stand-in for an antivirus or a
// sync client watches the photo's folder and holds every file that appears
// or changes there for a few hundred milliseconds, sharing it for reading
// only, as such programs do on Windows. Every edit ends as it does without
// it, with nothing left beside the photo. POSIX has no sharing modes: there
// the retry's own tests stand for this.
#include "program_fixture.h"

#include "support/wait_until.h"
#include "workflow/json.h"

namespace quenwick::workflow {
namespace {

using test::ProgramScene;
using test::ProgramSetup;
using Names = std::vector<std::string>;

struct Edit {
    const char* name;
    const char* mode;
    bool sidecar;
    const char* word;
    Names files;  // the photo folder afterwards
};

void PrintTo(const Edit& edit, std::ostream* out) { *out << edit.name; }

class EditBesideAScanner : public ::testing::TestWithParam<Edit> {};

TEST_P(EditBesideAScanner, EndsAsWithoutItAndLeavesNothingBesideThePhoto) {
#ifndef _WIN32
    GTEST_SKIP() << "only Windows' sharing modes let a program keep others from renaming a file it reads";
#else
    QUENWICK_REQUIRE_BUILT_PROGRAM();
    const Edit& edit = GetParam();
    // The TIFF is deleted after a save: the deletion meets the holder too.
    ProgramScene scene(ProgramSetup{.delete_tiff = true, .mode = edit.mode, .qt_platform = "xcb"});
    scene.fresh_photo(R"({"plugin": "Tinta Prismo", "edits": 2})");
    const std::string sidecar = platform::join(scene.photos, "IMG_1.json");
    if (!edit.sidecar) platform::remove_file(sidecar);

    const std::string ready = scene.dir / "scanner-ready", stop = scene.dir / "scanner-stop";
    const std::string held = scene.dir / "scanner-held.txt";
    test::RunningProgram scanner({test::fixture_program("scanner"), scene.photos, ready, stop, held}, {}, {});
    ASSERT_TRUE(test::wait_until([&] { return platform::exists(ready); }, std::chrono::seconds(60)));

    {
        // The plug-in writes its save where the stand-in does not look.
        test::EnvGuard temp("QUENWICK_SIM_TEMP_DIR", scene.dir.path());
        EXPECT_EQ(scene.run({scene.P}), 0);
    }
    platform::write_file(stop, "");
    EXPECT_EQ(scanner.wait(), 0);

    const std::string log = scene.log_text();
    EXPECT_EQ(test::log_values(log, "Workflow result: "), std::vector<std::string>{"ok=True msg=" + std::string(edit.word)})
        << log;
    EXPECT_EQ(test::names_in(scene.photos), edit.files) << log;
    // Without a sidecar and without a save, no file beside the photo changes.
    if (edit.sidecar || std::string(edit.word) == "done") {
        const std::string holds = test::read_file_or_empty(held);
        EXPECT_NE(holds.find("IMG_1"), std::string::npos) << "the stand-in held no file of the edit: " << holds;
    }
    if (std::string(edit.word) == "no_edits") {
        EXPECT_EQ(platform::read_file(scene.P), scene.original);
    } else {
        const json::Value saved = json::parse(platform::read_file(sidecar));
        EXPECT_EQ(saved.find("edits")->as_number(), edit.sidecar ? "3" : "1");
    }
#endif
}

const Edit kEdits[] = {
    {"InPlaceWithSidecar", "in_place", true, "done", {"IMG_1.jpg", "IMG_1.json"}},
    {"InPlaceWithoutSidecar", "in_place", false, "done", {"IMG_1.jpg", "IMG_1.json"}},
    {"ExportWithSidecar", "export", true, "done", {"IMG_1.json", "IMG_1.tif", "IMG_1_ORV.jpg"}},
    {"ExportWithoutSidecar", "export", false, "done", {"IMG_1.json", "IMG_1.tif", "IMG_1_ORV.jpg"}},
    {"NothingSavedWithSidecar", "nothing", true, "no_edits", {"IMG_1.json", "IMG_1.tif"}},
    {"NothingSavedWithoutSidecar", "nothing", false, "no_edits", {"IMG_1.tif"}},
};

INSTANTIATE_TEST_SUITE_P(Edits, EditBesideAScanner, ::testing::ValuesIn(kEdits),
                         [](const ::testing::TestParamInfo<Edit>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quenwick::workflow
