// The built program started as the host starts it, on the paths where no
// window has to be shown: the whole run in the log, the files it leaves,
// and exit status 0. No display is available, so any window would be fatal.
#include "program_fixture.h"

#include "workflow/json.h"

namespace quenwick::workflow {
namespace {

using test::log_values;
using test::ProgramScene;
using test::ProgramSetup;

struct Success {
    const char* what;
    const char* mode;
    const char* word;
    std::vector<std::string> files;
};

TEST(ProgramRun, SuccessPathsRunHeadlessAndLogTheWholeRun) {
    QUENWICK_REQUIRE_BUILT_PROGRAM();
    const Success cases[] = {
        {"saved in place", "in_place", "done", {"IMG_1.jpg", "IMG_1.json"}},
        {"nothing saved", "nothing", "no_edits", {"IMG_1.json", "IMG_1.tif"}},
        {"export saved", "export", "done", {"IMG_1.json", "IMG_1.tif", "IMG_1_ORV.jpg"}},
    };
    for (const Success& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramScene scene(ProgramSetup{.delete_tiff = true, .mode = c.mode, .qt_platform = "xcb"});
        scene.fresh_photo(R"({"plugin": "Tinta Prismo", "edits": 2})");

        EXPECT_EQ(scene.run({scene.P, "ignored second argument"}), 0);

        const std::string log = scene.log_text();
        EXPECT_EQ(log_values(log, "=== Quenwick start (argv="),
                  std::vector<std::string>{"[" + core::quoted(scene.P) + ", 'ignored second argument']) ==="});
        EXPECT_EQ(log_values(log, "Workflow result: "), std::vector<std::string>{"ok=True msg=" + std::string(c.word)});
        EXPECT_EQ(log_values(log, "=== Quenwick end ===").size(), 1u);
        EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
        EXPECT_EQ(test::names_in(scene.photos), c.files);
        if (std::string(c.word) == "no_edits") {
            EXPECT_EQ(platform::read_file(scene.P), scene.original);
        } else {
            const json::Value sidecar = json::parse(platform::read_file(platform::join(scene.photos, "IMG_1.json")));
            EXPECT_EQ(sidecar.find("edits")->as_number(), "3");
        }
    }
}

}  // namespace
}  // namespace quenwick::workflow
