// The sidecar's size, both ways, in whole runs against the real ExifTool and
// the plug-in simulator: a sidecar over the limit is refused before it is
// read, with nothing touched; a saved recipe that would make a sidecar over
// the limit is not written, and what the plug-in saved is kept.
#include "workflow_fixture.h"

namespace quenwick::workflow {
namespace {

using test::is_jpeg;
using test::names_in;
using test::snapshot;
using test::Snapshot;

using Names = std::vector<std::string>;

class SidecarSize : public test::WorkflowRunTest {};

TEST_F(SidecarSize, ASidecarOverTheLimitIsRefusedAndNothingIsTouched) {
    // Valid JSON: only its size is wrong. With the plug-in asked for, it is
    // refused before its text is searched for a plug-in's name, and before
    // the user is asked.
    const std::string sidecar = "{\"mask\": \"" + std::string(json::MAX_SIDECAR_BYTES, 'm') + "\"}";
    for (const bool ask : {false, true}) {
        SCOPED_TRACE(ask ? "plug-in asked for" : "plug-in from the settings");
        make_photo(P_);
        const Snapshot original = snapshot(P_);
        platform::write_file(sidecar_, sidecar);
        core::settings().ASK_PLUGIN = ask;
        test::AnsweringChooser chooser("Tinta Prismo");

        const WorkflowResult result = run(P_, chooser);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.text, core::t("err_sidecar_too_large", sidecar_));
        EXPECT_EQ(chooser.calls, 0);
        EXPECT_TRUE(snapshot(P_) == original);
        EXPECT_EQ(snapshot(sidecar_).bytes, sidecar);
        EXPECT_EQ(names_in(photos_), (Names{"IMG_1.json", "IMG_1.tif"}));
        EXPECT_FALSE(record()) << "the plug-in did not run";
        EXPECT_TRUE(log_has("TooLargeError: " + sidecar_ + " holds " + std::to_string(sidecar.size()) + " bytes"))
            << log_text();
    }
}

TEST_F(SidecarSize, ARecipeThatWouldMakeASidecarOverTheLimitIsNotWrittenAndTheSaveIsKept) {
    // A small recipe that the sidecar's layout makes large: each of its
    // values stands on a line of its own after a thousand blanks.
    std::string recipe = std::string(json::MAX_DEPTH - 1, '[') + "[0";
    while (recipe.size() < 34000) recipe += ",0";
    recipe += std::string(json::MAX_DEPTH, ']');
    make_photo(P_);
    const Snapshot original = snapshot(P_);
    platform::write_file(sidecar_, recipe);

    const WorkflowResult result = run(P_);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.text, core::t("err_tag_too_large", sidecar_) + core::t("err_backup_kept", P_ + ".Quenwick.bak"));
    EXPECT_EQ(snapshot(sidecar_).bytes, recipe) << "the earlier sidecar stays";
    const Snapshot saved = snapshot(P_);
    EXPECT_TRUE(saved.bytes && saved.bytes != original.bytes) << "the plug-in's save is kept";
    EXPECT_FALSE(is_jpeg(photo("IMG_1.jpg")));
    EXPECT_EQ(names_in(photos_), (Names{"IMG_1.json", "IMG_1.tif", "IMG_1.tif.Quenwick.bak"}))
        << "the backup stays after a save that was not processed";
    EXPECT_TRUE(log_has("TIFF modified in place: processing " + P_));
    EXPECT_TRUE(log_has("Error writing the sidecar"));
}

}  // namespace
}  // namespace quenwick::workflow
