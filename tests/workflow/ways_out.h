// The ways out of a run after the plug-in ran, as one table: the tests with
// the real ExifTool and plug-in, and those with scripted ones, go through
// the same cases and expect the same files afterwards.
#pragma once

#include "workflow_fixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quenwick::test {

// Describes the expected end state of a run as data and checks a finished run against it. A test
// takes a row from ways_out, prepares the photo folder and settings from it, runs the workflow,
// and hands expect_way_out the result, the folder, the log and a snapshot of the photo taken
// before the run. The enums choose which comparison is made for the photo and for its sidecar. The
// checks only read, so they have to run while the folder still holds what the run left.
enum class Tiff { original, saved, gone };
// The state of IMG_1.json afterwards. `untouched` means it still holds the bytes of kEarlierEdit,
// so it fits only rows that start with a sidecar; `recipe` means the content that saved_recipe
// computes.
enum class Sidecar { untouched, recipe, none };

// The rows use designated initializers, which C++ accepts only in declaration order, so moving a
// field here means reordering every row.
struct WayOut {
    const char* name;  // in the test list
    const char* what;
    // expect_way_out does not read this or `delete_tiff`; the test has to apply both before the
    // run.
    const char* mode;
    // Whether kEarlierEdit lies beside the photo before the run. It also decides the expected
    // recipe: the edit counter goes from 4 to 5 with it, and starts at 1 without it.
    bool sidecar;
    // Applies to the TIFF that was processed: with an export that is IMG_1_ORV.tif, and IMG_1.tif
    // stays. The failing rows set it too, to show that a failure does not trigger the deletion.
    bool delete_tiff;
    bool ok;
    std::string text;  // the whole word or message; a prefix when `prefix`
    // True in the rows that leave a backup, because there the message goes on after `text` and
    // ends by naming the backup.
    bool prefix;
    // Concerns IMG_1.tif only; whether an export is still there shows in `files`.
    Tiff tiff;
    // Compared as a whole and in order, so a stray file fails the case. Names stand in byte order,
    // where '.' sorts before '_': IMG_1.tif comes before IMG_1_ORV.jpg.
    std::vector<std::string> files;  // the photo folder afterwards
    Sidecar sidecar_after;
    // A fragment that has to occur somewhere in the log; rows stop before the parts that vary,
    // such as a path.
    const char* log_line;
};

// GoogleTest finds this by argument-dependent lookup and shows the description instead of dumping
// the bytes of the struct.
inline void PrintTo(const WayOut& c, std::ostream* out) { *out << c.what; }

// Made as the test list is, when the program's texts can be read.
inline std::vector<WayOut> ways_out() {
    // The JPEG is named after the TIFF that was processed, IMG_1.jpg or IMG_1_ORV.jpg, while the
    // recipe goes to IMG_1.json in both cases.
    return {
        {.name = "SavedInPlace",
         .what = "saved in place, with a sidecar", .mode = "in_place", .sidecar = true, .delete_tiff = false,
         .ok = true, .text = "done", .prefix = false, .tiff = Tiff::saved,
         .files = {"IMG_1.jpg", "IMG_1.json", "IMG_1.tif"}, .sidecar_after = Sidecar::recipe,
         .log_line = "TIFF modified in place: processing "},
        {.name = "SavedInPlaceTiffDeleted",
         .what = "saved in place, TIFF deleted", .mode = "in_place", .sidecar = true, .delete_tiff = true, .ok = true,
         .text = "done", .prefix = false, .tiff = Tiff::gone, .files = {"IMG_1.jpg", "IMG_1.json"},
         .sidecar_after = Sidecar::recipe, .log_line = "TIFF deleted: "},
        {.name = "SavedInPlaceWithoutASidecar",
         .what = "saved in place without a sidecar", .mode = "in_place", .sidecar = false, .delete_tiff = false,
         .ok = true, .text = "done", .prefix = false, .tiff = Tiff::saved,
         .files = {"IMG_1.jpg", "IMG_1.json", "IMG_1.tif"}, .sidecar_after = Sidecar::recipe,
         .log_line = "TIFF deletion disabled: TIFF kept."},
        {.name = "NonZeroExitAfterSaving",
         .what = "non-zero exit code after saving", .mode = "in_place_exit_3", .sidecar = true, .delete_tiff = false,
         .ok = true, .text = "done", .prefix = false, .tiff = Tiff::saved,
         .files = {"IMG_1.jpg", "IMG_1.json", "IMG_1.tif"}, .sidecar_after = Sidecar::recipe,
         .log_line = "Orv exited (code 3)"},
        {.name = "ExportSavedAndDeleted",
         .what = "export saved, with a sidecar, export deleted", .mode = "export", .sidecar = true, .delete_tiff = true,
         .ok = true, .text = "done", .prefix = false, .tiff = Tiff::original,
         .files = {"IMG_1.json", "IMG_1.tif", "IMG_1_ORV.jpg"}, .sidecar_after = Sidecar::recipe,
         .log_line = "Original restored from backup (export): "},
        {.name = "ExportSavedWithoutASidecarAndKept",
         .what = "export saved without a sidecar, kept", .mode = "export", .sidecar = false, .delete_tiff = false,
         .ok = true, .text = "done", .prefix = false, .tiff = Tiff::original,
         .files = {"IMG_1.json", "IMG_1.tif", "IMG_1_ORV.jpg", "IMG_1_ORV.tif"}, .sidecar_after = Sidecar::recipe,
         .log_line = "Orv export detected: processing "},
        {.name = "BothSavedTheExportWins",
         .what = "both saved: the export wins and the TIFF comes back", .mode = "both", .sidecar = true,
         .delete_tiff = false, .ok = true, .text = "done", .prefix = false, .tiff = Tiff::original,
         .files = {"IMG_1.json", "IMG_1.tif", "IMG_1_ORV.jpg", "IMG_1_ORV.tif"}, .sidecar_after = Sidecar::recipe,
         .log_line = "(original kept)."},
        {.name = "BothSavedWithoutASidecar",
         .what = "both saved without a sidecar: the TIFF keeps its save and is not deleted", .mode = "both",
         .sidecar = false, .delete_tiff = true, .ok = true, .text = "done", .prefix = false, .tiff = Tiff::saved,
         .files = {"IMG_1.json", "IMG_1.tif", "IMG_1_ORV.jpg"}, .sidecar_after = Sidecar::recipe,
         .log_line = "TIFF deleted: "},
        {.name = "NothingSaved",
         .what = "nothing saved, with a sidecar", .mode = "nothing", .sidecar = true, .delete_tiff = true, .ok = true,
         .text = "no_edits", .prefix = false, .tiff = Tiff::original, .files = {"IMG_1.json", "IMG_1.tif"},
         .sidecar_after = Sidecar::untouched, .log_line = "Original restored from backup (no edits): "},
        {.name = "NothingSavedWithoutASidecar",
         .what = "nothing saved without a sidecar", .mode = "nothing", .sidecar = false, .delete_tiff = true,
         .ok = true, .text = "no_edits", .prefix = false, .tiff = Tiff::original, .files = {"IMG_1.tif"},
         .sidecar_after = Sidecar::none, .log_line = "No edits saved (original unchanged, no _ORV export), exiting."},
        // After a save in place the backup stays until the save is processed.
        {.name = "SavedWithoutTheTag",
         .what = "saved without the tag", .mode = "tag_missing", .sidecar = true, .delete_tiff = true, .ok = false,
         .text = core::t("err_missing_tag"), .prefix = true, .tiff = Tiff::saved,
         .files = {"IMG_1.json", "IMG_1.tif", "IMG_1.tif.Quenwick.bak"}, .sidecar_after = Sidecar::untouched,
         .log_line = "TIFF saved but Vyr tag 65006 is missing."},
        {.name = "SavedBytesThatAreNoTiff",
         .what = "saved bytes that are no TIFF", .mode = "not_tiff", .sidecar = true, .delete_tiff = true, .ok = false,
         .text = message_prefix("err_read_after"), .prefix = true, .tiff = Tiff::saved,
         .files = {"IMG_1.json", "IMG_1.tif", "IMG_1.tif.Quenwick.bak"}, .sidecar_after = Sidecar::untouched,
         .log_line = "Error reading the TIFF after the session"},
        {.name = "HalfASaveThenACrash",
         .what = "wrote half its save and crashed", .mode = "half_then_crash", .sidecar = true, .delete_tiff = true,
         .ok = false, .text = message_prefix("err_read_after"), .prefix = true, .tiff = Tiff::saved,
         .files = {"IMG_1.json", "IMG_1.tif", "IMG_1.tif.Quenwick.bak"}, .sidecar_after = Sidecar::untouched,
         .log_line = "Error reading the TIFF after the session"},
        {.name = "PluginRemovedTheTiff",
         .what = "the plug-in removed the TIFF: the backup stays", .mode = "remove_tiff", .sidecar = true,
         .delete_tiff = true, .ok = false, .text = message_prefix("err_mtime_reread"), .prefix = true,
         .tiff = Tiff::gone, .files = {"IMG_1.json", "IMG_1.tif.Quenwick.bak"}, .sidecar_after = Sidecar::untouched,
         .log_line = "Error re-reading the TIFF mtime"},
    };
}

// What the run left in `photos`, where it was handed IMG_1.tif (then
// `original`), and what it logged.
inline void expect_way_out(const WayOut& c, const workflow::WorkflowResult& result, const std::string& photos,
                           const Snapshot& original, const std::string& log) {
    const std::string P = platform::join(photos, "IMG_1.tif");
    const std::string sidecar = platform::join(photos, "IMG_1.json");
    const std::string backup = P + ".Quenwick.bak";
    // EXPECT rather than ASSERT throughout, so one failing run reports every difference at once.
    EXPECT_EQ(result.ok, c.ok);
    if (c.prefix) {
        EXPECT_TRUE(result.text.starts_with(c.text)) << result.text;
    } else {
        EXPECT_EQ(result.text, c.text);
    }
    EXPECT_EQ(names_in(photos), c.files);
    switch (c.tiff) {
    // Snapshot equality covers the modification time as well, so a file rewritten with the same
    // bytes but a new time fails.
    case Tiff::original: EXPECT_TRUE(snapshot(P) == original) << "bytes and time as handed over"; break;
    case Tiff::saved:
        // Needed beside the next check: a missing file has absent bytes, which also differ from
        // the original and would pass there.
        EXPECT_TRUE(platform::is_regular_file(P));
        // Asks only for different bytes, since the rows with half a save or with bytes that are no
        // TIFF count as saved too.
        EXPECT_NE(snapshot(P).bytes, original.bytes);
        break;
    case Tiff::gone: EXPECT_FALSE(platform::exists(P)); break;
    }
    // Branches on what is on disk, not on the row, so that file and message have to agree; the
    // folder listing above already settles whether a backup belongs there.
    if (platform::exists(backup)) {
        // Dereferences the optional, so `original` must come from a photo that existed when the
        // snapshot was taken.
        EXPECT_EQ(platform::read_file(backup), *original.bytes) << "a backup left behind is the original";
        EXPECT_TRUE(result.text.ends_with(core::t("err_backup_kept", backup))) << "and the message names it";
    } else {
        // Searches for the message only up to its argument, so a mention of a backup under any
        // path is caught.
        EXPECT_EQ(result.text.find(message_prefix("err_backup_kept")), std::string::npos) << result.text;
    }
    switch (c.sidecar_after) {
    // A missing sidecar gives absent bytes, which compare unequal to the text and fail the check
    // without a read error.
    case Sidecar::untouched: EXPECT_EQ(snapshot(sidecar).bytes, kEarlierEdit); break;
    case Sidecar::none: EXPECT_FALSE(platform::exists(sidecar)); break;
    case Sidecar::recipe:
        // Byte for byte, so the layout written by the JSON writer counts as well as the values.
        EXPECT_EQ(snapshot(sidecar).bytes,
                  saved_recipe(c.sidecar ? std::optional(kEarlierEdit) : std::nullopt, "Tinta Prismo"));
        break;
    }
    for (const std::string& name : c.files) {
        // The names come from the expected list, so a JPEG that is missing fails here as well as
        // one with the wrong leading bytes.
        if (name.ends_with(".jpg")) {
            EXPECT_TRUE(is_jpeg(platform::join(photos, name))) << name;
        }
    }
    EXPECT_NE(log.find(c.log_line), std::string::npos) << c.log_line;
}

}  // namespace quenwick::test
