// esegui_workflow run in-process against the real ExifTool and the plug-in
// simulator as a child process. Each test asserts what the run left on disk:
// the handed-over TIFF's bytes and time, the backup, the sidecar's bytes,
// the JPEG and the export, for every way out of a run.
#include "program_fixture.h"
#include "workflow_fixture.h"

#include "imaging/prepare/vyr_tag.h"
#include "workflow/run_journal.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>
#include <tuple>

namespace quenwick::workflow {
namespace {

using test::held_file;
using test::is_jpeg;
using test::kEarlierEdit;
using test::message_prefix;
using test::names_in;
using test::saved_recipe;
using test::snapshot;
using test::Snapshot;

using Names = std::vector<std::string>;

class WorkflowRun : public test::WorkflowRunTest {};

bool wait_for_file(const std::string& path, std::chrono::seconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!platform::is_regular_file(path)) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::map<std::string, Snapshot> folder_snapshot(const std::string& folder) {
    std::map<std::string, Snapshot> files;
    for (const std::string& name : names_in(folder)) files[name] = snapshot(platform::join(folder, name));
    return files;
}

// ---- the ways out after the plug-in ran ------------------------------------

enum class Tiff { original, saved, gone };
enum class Sidecar { untouched, recipe, none };

struct WayOut {
    const char* what;
    const char* mode;
    bool sidecar;
    bool delete_tiff;
    bool ok;
    std::string text;  // the whole word or message; a prefix when `prefix`
    bool prefix;
    Tiff tiff;
    Names files;  // the photo folder afterwards
    Sidecar sidecar_after;
    const char* log_line;
};

TEST_F(WorkflowRun, EachWayOutLeavesTheDiskAsPromised) {
    const WayOut cases[] = {
        {.what = "saved in place, with a sidecar", .mode = "in_place", .sidecar = true, .delete_tiff = false,
         .ok = true, .text = "done", .prefix = false, .tiff = Tiff::saved,
         .files = {"IMG_1.jpg", "IMG_1.json", "IMG_1.tif"}, .sidecar_after = Sidecar::recipe,
         .log_line = "TIFF modified in place: processing "},
        {.what = "saved in place, TIFF deleted", .mode = "in_place", .sidecar = true, .delete_tiff = true, .ok = true,
         .text = "done", .prefix = false, .tiff = Tiff::gone, .files = {"IMG_1.jpg", "IMG_1.json"},
         .sidecar_after = Sidecar::recipe, .log_line = "TIFF deleted: "},
        {.what = "saved in place without a sidecar", .mode = "in_place", .sidecar = false, .delete_tiff = false,
         .ok = true, .text = "done", .prefix = false, .tiff = Tiff::saved,
         .files = {"IMG_1.jpg", "IMG_1.json", "IMG_1.tif"}, .sidecar_after = Sidecar::recipe,
         .log_line = "TIFF deletion disabled: TIFF kept."},
        {.what = "non-zero exit code after saving", .mode = "in_place_exit_3", .sidecar = true, .delete_tiff = false,
         .ok = true, .text = "done", .prefix = false, .tiff = Tiff::saved,
         .files = {"IMG_1.jpg", "IMG_1.json", "IMG_1.tif"}, .sidecar_after = Sidecar::recipe,
         .log_line = "Orv exited (code 3)"},
        {.what = "export saved, with a sidecar, export deleted", .mode = "export", .sidecar = true, .delete_tiff = true,
         .ok = true, .text = "done", .prefix = false, .tiff = Tiff::original,
         .files = {"IMG_1.json", "IMG_1.tif", "IMG_1_ORV.jpg"}, .sidecar_after = Sidecar::recipe,
         .log_line = "Original restored from backup (export): "},
        {.what = "export saved without a sidecar, kept", .mode = "export", .sidecar = false, .delete_tiff = false,
         .ok = true, .text = "done", .prefix = false, .tiff = Tiff::original,
         .files = {"IMG_1.json", "IMG_1.tif", "IMG_1_ORV.jpg", "IMG_1_ORV.tif"}, .sidecar_after = Sidecar::recipe,
         .log_line = "Orv export detected: processing "},
        {.what = "both saved: the export wins and the TIFF comes back", .mode = "both", .sidecar = true,
         .delete_tiff = false, .ok = true, .text = "done", .prefix = false, .tiff = Tiff::original,
         .files = {"IMG_1.json", "IMG_1.tif", "IMG_1_ORV.jpg", "IMG_1_ORV.tif"}, .sidecar_after = Sidecar::recipe,
         .log_line = "(original kept)."},
        {.what = "both saved without a sidecar: the TIFF keeps its save and is not deleted", .mode = "both",
         .sidecar = false, .delete_tiff = true, .ok = true, .text = "done", .prefix = false, .tiff = Tiff::saved,
         .files = {"IMG_1.json", "IMG_1.tif", "IMG_1_ORV.jpg"}, .sidecar_after = Sidecar::recipe,
         .log_line = "TIFF deleted: "},
        {.what = "nothing saved, with a sidecar", .mode = "nothing", .sidecar = true, .delete_tiff = true, .ok = true,
         .text = "no_edits", .prefix = false, .tiff = Tiff::original, .files = {"IMG_1.json", "IMG_1.tif"},
         .sidecar_after = Sidecar::untouched, .log_line = "Original restored from backup (no edits): "},
        {.what = "nothing saved without a sidecar", .mode = "nothing", .sidecar = false, .delete_tiff = true,
         .ok = true, .text = "no_edits", .prefix = false, .tiff = Tiff::original, .files = {"IMG_1.tif"},
         .sidecar_after = Sidecar::none, .log_line = "No edits saved (original unchanged, no _ORV export), exiting."},
        // After a save in place the backup stays until the save is processed.
        {.what = "saved without the tag", .mode = "tag_missing", .sidecar = true, .delete_tiff = true, .ok = false,
         .text = core::t("err_missing_tag"), .prefix = true, .tiff = Tiff::saved,
         .files = {"IMG_1.json", "IMG_1.tif", "IMG_1.tif.Quenwick.bak"}, .sidecar_after = Sidecar::untouched,
         .log_line = "TIFF saved but Vyr tag 65006 is missing."},
        {.what = "saved bytes that are no TIFF", .mode = "not_tiff", .sidecar = true, .delete_tiff = true, .ok = false,
         .text = message_prefix("err_read_after"), .prefix = true, .tiff = Tiff::saved,
         .files = {"IMG_1.json", "IMG_1.tif", "IMG_1.tif.Quenwick.bak"}, .sidecar_after = Sidecar::untouched,
         .log_line = "Error reading the TIFF after the session"},
        {.what = "wrote half its save and crashed", .mode = "half_then_crash", .sidecar = true, .delete_tiff = true,
         .ok = false, .text = message_prefix("err_read_after"), .prefix = true, .tiff = Tiff::saved,
         .files = {"IMG_1.json", "IMG_1.tif", "IMG_1.tif.Quenwick.bak"}, .sidecar_after = Sidecar::untouched,
         .log_line = "Error reading the TIFF after the session"},
        {.what = "the plug-in removed the TIFF: the backup stays", .mode = "remove_tiff", .sidecar = true,
         .delete_tiff = true, .ok = false, .text = message_prefix("err_mtime_reread"), .prefix = true,
         .tiff = Tiff::gone, .files = {"IMG_1.json", "IMG_1.tif.Quenwick.bak"}, .sidecar_after = Sidecar::untouched,
         .log_line = "Error re-reading the TIFF mtime"},
    };
    for (const WayOut& c : cases) {
        SCOPED_TRACE(c.what);
        if (platform::exists(record_)) platform::remove_file(record_);
        std::filesystem::remove_all(test::fs_path(photos_));
        platform::create_directories(photos_);
        make_photo(P_);
        if (c.sidecar) platform::write_file(sidecar_, kEarlierEdit);
        const Snapshot original = snapshot(P_);
        core::settings().DELETE_TIFF = c.delete_tiff;
        use_mode(c.mode);

        const WorkflowResult result = run(P_);

        EXPECT_EQ(result.ok, c.ok);
        if (c.prefix) {
            EXPECT_TRUE(result.text.starts_with(c.text)) << result.text;
        } else {
            EXPECT_EQ(result.text, c.text);
        }
        EXPECT_EQ(names_in(photos_), c.files);
        switch (c.tiff) {
            case Tiff::original: EXPECT_TRUE(snapshot(P_) == original) << "bytes and time as handed over"; break;
            case Tiff::saved:
                EXPECT_TRUE(platform::is_regular_file(P_));
                EXPECT_NE(snapshot(P_).bytes, original.bytes);
                break;
            case Tiff::gone: EXPECT_FALSE(platform::exists(P_)); break;
        }
        if (platform::exists(backup_)) {
            EXPECT_EQ(platform::read_file(backup_), *original.bytes) << "a backup left behind is the original";
            EXPECT_TRUE(result.text.ends_with(core::t("err_backup_kept", backup_))) << "and the message names it";
        } else {
            EXPECT_EQ(result.text.find(message_prefix("err_backup_kept")), std::string::npos) << result.text;
        }
        switch (c.sidecar_after) {
            case Sidecar::untouched: EXPECT_EQ(snapshot(sidecar_).bytes, kEarlierEdit); break;
            case Sidecar::none: EXPECT_FALSE(platform::exists(sidecar_)); break;
            case Sidecar::recipe:
                EXPECT_EQ(snapshot(sidecar_).bytes,
                          saved_recipe(c.sidecar ? std::optional(kEarlierEdit) : std::nullopt, "Tinta Prismo"));
                break;
        }
        for (const std::string& name : c.files) {
            if (name.ends_with(".jpg")) {
                EXPECT_TRUE(is_jpeg(photo(name))) << name;
            }
        }
        EXPECT_TRUE(log_has(c.log_line)) << c.log_line;

        // The plug-in got P exactly as received, and the earlier edit on page 1.
        const std::optional<json::Value> given = record();
        ASSERT_TRUE(given);
        EXPECT_EQ(given->find("argv")->as_array().at(1).as_string(), P_);
        if (c.sidecar) {
            EXPECT_EQ(given->find("tag")->as_string(), core::to_crlf(kEarlierEdit));
        } else {
            EXPECT_EQ(given->find("tag")->kind(), json::Value::Kind::null);
        }
    }
}

TEST_F(WorkflowRun, CarriesCrLfSidecarsInWithLineEndsNormalised) {
    make_photo(P_);
    const std::string crlf = "{\r\n  \"edits\": 1,\r\n  \"a\": \"x\"\r}";
    platform::write_file(sidecar_, crlf);
    EXPECT_EQ(run(P_).text, "done");
    EXPECT_EQ(record()->find("tag")->as_string(), "{\r\n  \"edits\": 1,\r\n  \"a\": \"x\"\r\n}");
    EXPECT_EQ(platform::read_file(sidecar_), saved_recipe(core::normalize_newlines(crlf), "Tinta Prismo"));
}

TEST_F(WorkflowRun, TagThatIsNotJsonIsWrittenRawWithCrLf) {
    const std::pair<const char*, std::string> cases[] = {
        {"tag_not_json", "edits: 1\r\nplugin = not JSON {\r\nend"},  // a CR LF already there stays one
        {"tag_empty", ""},
    };
    for (const auto& [mode, expected] : cases) {
        SCOPED_TRACE(mode);
        make_photo(P_);
        platform::write_file(sidecar_, kEarlierEdit);
        use_mode(mode);
        const int warnings = log_count("Vyr tag is not valid JSON: writing raw to the sidecar.");
        EXPECT_EQ(run(P_).text, "done");
        EXPECT_EQ(platform::read_file(sidecar_), expected);
        EXPECT_EQ(log_count("Vyr tag is not valid JSON: writing raw to the sidecar."), warnings + 1);
        EXPECT_TRUE(is_jpeg(photo("IMG_1.jpg")));
    }
}

TEST_F(WorkflowRun, JsonValueThatIsNotAnObjectIsWrittenInTheSameLayout) {
    const std::pair<std::string, std::string> cases[] = {
        {"[1,{\"a\":[]},\"x\"]", "[\r\n  1,\r\n  {\r\n    \"a\": []\r\n  },\r\n  \"x\"\r\n]"},
        {"12.50", "12.5"},
        {"\"just text\"", "\"just text\""},
    };
    for (const auto& [earlier, expected] : cases) {
        SCOPED_TRACE(earlier);
        make_photo(P_);
        platform::write_file(sidecar_, earlier);
        EXPECT_EQ(run(P_).text, "done");
        EXPECT_EQ(platform::read_file(sidecar_), expected);
    }
}

// ---- exits before the plug-in runs ------------------------------------------

TEST_F(WorkflowRun, RefusesMissingAndNonTiffPathsTouchingNothing) {
    platform::write_file(photo("photo.tif.bak"), "x");
    platform::write_file(photo(".tif"), "x");
    platform::write_file(photo("photo.jpg"), "x");
    platform::create_directories(photo("folder.tif"));
    const std::pair<std::string, const char*> cases[] = {
        {photo("missing.tif"), "err_file_not_found"},
        {photo("missing.jpg"), "err_file_not_found"},  // existence is tested first
        {photo("folder.tif"), "err_file_not_found"},
        {"", "err_file_not_found"},
        {photo("photo.tif.bak"), "err_unsupported"},
        {photo(".tif"), "err_unsupported"},
        {photo("photo.jpg"), "err_unsupported"},
    };
    const Names before = names_in(photos_);
    for (const auto& [path, key] : cases) {
        SCOPED_TRACE(path);
        test::AnsweringChooser chooser("Tinta Prismo");
        const WorkflowResult result = run(path, chooser);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.text, core::t(key, path));
        EXPECT_EQ(chooser.calls, 0);
        EXPECT_EQ(names_in(photos_), before);
    }
    EXPECT_FALSE(record());
}

TEST_F(WorkflowRun, WithoutExifToolNothingIsTouched) {
    make_photo(P_);
    const Snapshot original = snapshot(P_);
    core::settings().EXIFTOOL_PATH = dir_ / "no-exiftool";
    const WorkflowResult result = [&] {
        const quenwick::test::EnvGuard no_exiftool_on_path("PATH", dir_.path());
        return run(P_);
    }();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.text, core::t("err_exiftool_not_found"));
    EXPECT_TRUE(log_has("[ERROR] ExifTool not found."));
    EXPECT_TRUE(snapshot(P_) == original);
}

TEST_F(WorkflowRun, ClosingTheChooserCancelsBeforeAnyFileIsTouched) {
    make_photo(P_);
    platform::write_file(sidecar_, R"({"look": "no plug-in named here"})");
    core::settings().ASK_PLUGIN = true;
    core::settings().ORV_BASE_PATH.reset();  // nothing is searched before the answer
    const Snapshot original = snapshot(P_);
    test::AnsweringChooser chooser(std::nullopt);
    const WorkflowResult result = run(P_, chooser);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.text, "cancelled");
    EXPECT_EQ(chooser.calls, 1);
    EXPECT_TRUE(log_has("Plugin selection cancelled: exiting."));
    EXPECT_FALSE(log_has("[ERROR]"));
    EXPECT_TRUE(snapshot(P_) == original);
    EXPECT_EQ(names_in(photos_), (Names{"IMG_1.json", "IMG_1.tif"}));
}

TEST_F(WorkflowRun, PluginExecutableNotFound) {
    make_photo(P_);
    const std::string empty_suite = dir_ / "empty suite";
    platform::create_directories(empty_suite);
    struct Case {
        const char* what;
        std::optional<std::string> base;
        bool ask;
        std::string log_line;
    } cases[] = {
        {"no base folder set", std::nullopt, false, "Orv executable not found (base=None, plugin=Tinta Prismo)"},
        {"an empty base folder setting", std::string(), false, "Orv executable not found (base=None"},
        {"no executable in the base folder", empty_suite, false,
         "Orv executable not found (base=" + empty_suite + ", plugin=Tinta Prismo)"},
        {"the chooser still asks without a base folder", std::nullopt, true,
         "Orv executable not found (base=None, plugin=Lustra)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        core::settings().ORV_BASE_PATH = c.base;
        core::settings().ASK_PLUGIN = c.ask;
        test::AnsweringChooser chooser("Lustra");
        const WorkflowResult result = run(P_, chooser);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.text, core::t("err_orv_not_found"));
        EXPECT_EQ(chooser.calls, c.ask ? 1 : 0);
        EXPECT_TRUE(log_has(c.log_line)) << log_text();
    }
    EXPECT_EQ(names_in(photos_), Names{"IMG_1.tif"});
}

TEST_F(WorkflowRun, PluginNamedInTheSidecarIsTheOneThatRuns) {
    install_plugin("Mono Prismo");
    core::settings().ASK_PLUGIN = true;
    make_photo(P_);
    platform::write_file(sidecar_, R"({"plugin": "Mono Prismo", "edits": 1})");
    test::AnsweringChooser chooser("Lustra");
    EXPECT_EQ(run(P_, chooser).text, "done");
    EXPECT_EQ(chooser.calls, 0);
    EXPECT_TRUE(record()->find("argv")->as_array().at(0).as_string().ends_with("Orv 7 Mono Prismo.exe"));
    EXPECT_EQ(platform::read_file(sidecar_), saved_recipe(R"({"plugin": "Mono Prismo", "edits": 1})", "Mono Prismo"));
    EXPECT_TRUE(log_has("Plugin detected from JSON: Mono Prismo"));
}

// ---- the preparation --------------------------------------------------------

TEST_F(WorkflowRun, SidecarThatCannotBeReadAsJsonStopsTheRunBeforeAnyCopy) {
    const std::pair<std::string, std::string> cases[] = {
        {"{\"edits\": 1,}", "JsonError: line 1"},
        {"\xEF\xBB\xBF{\"edits\": 1}", "JsonError: line 1, column 1 (byte 0)"},
        {"{\"note\": \"caf\xe9\"}", "EncodingError: "},
        {"", "JsonError: "},
    };
    make_photo(P_);
    const Snapshot original = snapshot(P_);
    for (const auto& [sidecar, kind_and_text] : cases) {
        SCOPED_TRACE(sidecar);
        platform::write_file(sidecar_, sidecar);
        const WorkflowResult result = run(P_);
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.text.starts_with(message_prefix("err_prepare_tiff") + kind_and_text)) << result.text;
        EXPECT_TRUE(snapshot(P_) == original);
        EXPECT_EQ(snapshot(sidecar_).bytes, sidecar);
        EXPECT_EQ(names_in(photos_), (Names{"IMG_1.json", "IMG_1.tif"}));
    }
    EXPECT_TRUE(log_has("Error preparing the TIFF for Orv"));
    EXPECT_FALSE(record());
}

TEST_F(WorkflowRun, FailedPreparationPutsTheOriginalBack) {
    const std::string failing_exiftool = quenwick::test::fixture_program("failing_tool");
    struct Case {
        const char* what;
        bool not_a_tiff;
        bool failing_exiftool;
        const char* kind;
    } cases[] = {
        {"ExifTool fails after the TIFF was replaced", false, true, "ExifToolExitError: "},
        {"a TIFF that cannot be read", true, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.not_a_tiff) {
            platform::write_file(P_, "not a TIFF at all");
        } else {
            make_photo(P_);
        }
        platform::write_file(sidecar_, kEarlierEdit);
        core::settings().EXIFTOOL_PATH = c.failing_exiftool ? failing_exiftool : QUENWICK_EXIFTOOL;
        const Snapshot original = snapshot(P_);
        const WorkflowResult result = run(P_);
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.text.starts_with(message_prefix("err_prepare_tiff") + c.kind)) << result.text;
        EXPECT_TRUE(snapshot(P_) == original) << "content and time restored";
        EXPECT_EQ(names_in(photos_), (Names{"IMG_1.json", "IMG_1.tif"}));
        EXPECT_TRUE(log_has("Original restored from backup (preparation failed): " + P_));
    }
    EXPECT_FALSE(record());
}

TEST_F(WorkflowRun, HeldTiffDuringTheBackupGivesTheLockMessage) {
    make_photo(P_);
    platform::write_file(sidecar_, kEarlierEdit);
    const Snapshot original = snapshot(P_);
    platform::set_file_op_hook([&](platform::FileOp op, const std::string&, const std::string& target) {
        if (op == platform::FileOp::copy && target == backup_) throw held_file(target);
    });
    const WorkflowResult result = run(P_);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.text, core::t("err_tiff_locked", "IMG_1.tif"));
    EXPECT_EQ(log_count("original backup locked (winerror=32), retry "), core::FILE_OP_RETRIES);
    EXPECT_EQ(pauses_.size(), static_cast<std::size_t>(core::FILE_OP_RETRIES));
    EXPECT_TRUE(log_has("FileSystemError detail: errno=13 winerror=32"));
    EXPECT_TRUE(snapshot(P_) == original);
    EXPECT_EQ(names_in(photos_), (Names{"IMG_1.json", "IMG_1.tif"}));
}

TEST_F(WorkflowRun, EarlierBackupIsSetAsideNeverOverwritten) {
    make_photo(P_);
    platform::write_file(sidecar_, kEarlierEdit);
    platform::write_file(backup_, "the only copy of an older original");
    platform::write_file(backup_ + ".1", "an even older one");
    EXPECT_EQ(run(P_).text, "done");
    EXPECT_EQ(platform::read_file(backup_ + ".1"), "an even older one");
    EXPECT_EQ(platform::read_file(backup_ + ".2"), "the only copy of an older original");
    EXPECT_EQ(names_in(photos_), (Names{"IMG_1.jpg", "IMG_1.json", "IMG_1.tif", "IMG_1.tif.Quenwick.bak.1",
                                        "IMG_1.tif.Quenwick.bak.2"}));
    EXPECT_TRUE(log_has("[WARNING] Earlier backup found at " + backup_ + "; kept it as " + backup_ + ".2"));
}

TEST_F(WorkflowRun, FailedRestoreKeepsTheBackupAndStillEndsNoEdits) {
    make_photo(P_);
    platform::write_file(sidecar_, kEarlierEdit);
    const Snapshot original = snapshot(P_);
    use_mode("nothing");
    platform::set_file_op_hook([&](platform::FileOp op, const std::string& source, const std::string&) {
        if (op == platform::FileOp::replace && source == backup_) throw held_file(P_);
    });
    const WorkflowResult result = run(P_);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.text, "no_edits");
    EXPECT_EQ(snapshot(backup_), original) << "the backup is the untouched original";
    EXPECT_NE(snapshot(P_).bytes, original.bytes) << "P stays as prepared";
    EXPECT_TRUE(log_has("original restore still locked after 12 attempts (6.0s)"));
    EXPECT_TRUE(log_has("Could not restore original from backup; backup kept at " + backup_));
}

// ---- the plug-in run and after -----------------------------------------------

TEST_F(WorkflowRun, PluginThatCannotBeStarted) {
    const std::string exe = platform::join(platform::join(base_, "bin"), "Orv 7 Tinta Prismo.exe");
    platform::write_file(exe, "not a program");
    ::chmod(exe.c_str(), 0644);
    for (const bool with_sidecar : {false, true}) {
        SCOPED_TRACE(with_sidecar ? "prepared" : "not prepared");
        make_photo(P_);
        if (with_sidecar) platform::write_file(sidecar_, kEarlierEdit);
        const Snapshot original = snapshot(P_);
        const WorkflowResult result = run(P_);
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.text.starts_with(message_prefix("err_launch_orv"))) << result.text;
        EXPECT_TRUE(log_has("Error launching Orv"));
        if (with_sidecar) {
            EXPECT_NE(snapshot(P_).bytes, original.bytes) << "P stays prepared";
            EXPECT_EQ(snapshot(backup_), original) << "with its backup beside it";
            EXPECT_TRUE(result.text.ends_with(core::t("err_backup_kept", backup_))) << "which the message names";
        } else {
            EXPECT_TRUE(snapshot(P_) == original);
            EXPECT_FALSE(platform::exists(backup_));
        }
    }
}

TEST_F(WorkflowRun, UpperCaseExtensionAndItsExport) {
    const std::string P = photo("photo.TIF");
    make_photo(P);
    use_mode("export");
    EXPECT_EQ(run(P).text, "done");
    EXPECT_TRUE(is_jpeg(photo("photo_ORV.jpg")));
    EXPECT_EQ(names_in(photos_), (Names{"photo.TIF", "photo.json", "photo_ORV.TIF", "photo_ORV.jpg"}));
}

TEST_F(WorkflowRun, JpegNamesWithRenameJpegOrv) {
    core::settings().RENAME_JPEG_ORV = true;
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"photo.tif", "in_place", "photo_ORV.jpg"},
        {"photo_ORV.tif", "in_place", "photo_ORV.jpg"},
        {"photo_orv.tif", "in_place", "photo_orv_ORV.jpg"},  // the comparison heeds letter case
        {"photo.tif", "export", "photo_ORV.jpg"},
    };
    for (const auto& [name, mode, jpeg] : cases) {
        SCOPED_TRACE(std::string(name) + " " + mode);
        std::filesystem::remove_all(test::fs_path(photos_));
        platform::create_directories(photos_);
        make_photo(photo(name));
        use_mode(mode);
        EXPECT_EQ(run(photo(name)).text, "done");
        EXPECT_TRUE(is_jpeg(photo(jpeg)));
        const Names files = names_in(photos_);
        EXPECT_EQ(std::count_if(files.begin(), files.end(), [](const std::string& f) { return f.ends_with(".jpg"); }),
                  1);
    }
}

TEST_F(WorkflowRun, ExportFromAnEarlierRunIsIgnoredUnlessSavedAgain) {
    make_photo(P_);
    const std::string old_export = photo("IMG_1_ORV.tif");
    make_photo(old_export);
    const Snapshot before = snapshot(old_export);

    use_mode("nothing");
    EXPECT_EQ(run(P_).text, "no_edits");
    EXPECT_TRUE(snapshot(old_export) == before) << "neither read nor deleted";

    use_mode("export");
    core::settings().DELETE_TIFF = true;
    EXPECT_EQ(run(P_).text, "done");
    EXPECT_TRUE(is_jpeg(photo("IMG_1_ORV.jpg")));
    EXPECT_FALSE(platform::exists(old_export)) << "the export saved again was processed and deleted";
    EXPECT_TRUE(platform::exists(P_));
}

TEST_F(WorkflowRun, RelativePathGoesToThePluginAsReceived) {
    make_photo(P_);
    const std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(test::fs_path(photos_));
    const WorkflowResult result = run("IMG_1.tif");
    std::filesystem::current_path(cwd);
    EXPECT_EQ(result.text, "done");
    EXPECT_EQ(record()->find("argv")->as_array().at(1).as_string(), "IMG_1.tif");
    EXPECT_TRUE(is_jpeg(photo("IMG_1.jpg")));
    EXPECT_TRUE(platform::exists(sidecar_));
}

TEST_F(WorkflowRun, SidecarThatCannotBeWritten) {
    make_photo(P_);
    platform::create_directories(sidecar_);  // a folder in the sidecar's place: no preparation either
    const WorkflowResult result = run(P_);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.text.starts_with(message_prefix("err_write_sidecar"))) << result.text;
    EXPECT_TRUE(log_has("Error writing the sidecar"));
    EXPECT_EQ(names_in(photos_), (Names{"IMG_1.json", "IMG_1.tif"})) << "no temporary file is left";
}

TEST_F(WorkflowRun, FailedJpegConversion) {
    core::settings().EXIFTOOL_PATH = quenwick::test::fixture_program("failing_tool");  // the simulator uses the real one
    core::settings().DELETE_TIFF = true;
    make_photo(P_);
    const WorkflowResult result = run(P_);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.text.starts_with(message_prefix("err_jpeg"))) << result.text;
    EXPECT_TRUE(log_has("Error during JPEG conversion"));
    EXPECT_EQ(platform::read_file(sidecar_), saved_recipe(std::nullopt, "Tinta Prismo"));
    EXPECT_TRUE(platform::exists(P_)) << "not deleted after a failed conversion";
}

// A save in place that cannot be turned into a JPEG keeps the backup, and
// the box says where it is in the user's language. The next run takes the
// user's save for the photo: it never puts that backup back over it.
TEST_F(WorkflowRun, AFailureAfterAnInPlaceSaveKeepsTheBackupAndTheNextRunKeepsTheSave) {
    const std::pair<const char*, const char*> languages[] = {
        {"en", "\n\nThe photo as it was handed over is kept in:\n"},
        {"it", "\n\nLa foto com'era quando è stata passata a Quenwick è conservata in:\n"},
    };
    for (const auto& [lang, line] : languages) {
        SCOPED_TRACE(lang);
        std::filesystem::remove_all(test::fs_path(photos_));
        platform::create_directories(photos_);
        make_photo(P_);
        platform::write_file(sidecar_, kEarlierEdit);
        const std::string original = platform::read_file(P_);
        platform::create_directories(photo("IMG_1.jpg"));  // the JPEG cannot take its name
        core::settings().DELETE_TIFF = true;
        core::settings().LANG = lang;
        use_mode("in_place");

        const WorkflowResult result = run(P_);
        core::settings().LANG = "en";
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.text.ends_with(line + backup_)) << result.text;
        EXPECT_EQ(platform::read_file(backup_), original);
        const std::string saved = platform::read_file(P_);
        EXPECT_NE(saved, original);

        use_mode("nothing");
        EXPECT_EQ(run(P_).text, "no_edits");
        EXPECT_EQ(platform::read_file(P_), saved) << "the user's save stays the photo";
        EXPECT_EQ(platform::read_file(backup_ + ".1"), original) << "and the backup is kept";
        EXPECT_FALSE(platform::exists(backup_));
    }
}

TEST_F(WorkflowRun, HeldResultTiffIsNotDeleted) {
    core::settings().DELETE_TIFF = true;
    make_photo(P_);
    platform::set_file_op_hook([&](platform::FileOp op, const std::string& source, const std::string&) {
        if (op == platform::FileOp::remove && source == P_) throw held_file(source);
    });
    const WorkflowResult result = run(P_);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.text, core::t("err_delete_locked", "IMG_1.tif"));
    EXPECT_EQ(log_count("TIFF deletion locked (winerror=32), retry "), 12);
    EXPECT_TRUE(log_has("TIFF deletion locked (winerror=32), retry 12/12 in 0.5s"));
    EXPECT_TRUE(log_has("[ERROR] TIFF deletion still locked after 12 attempts (6.0s)"));
    EXPECT_TRUE(log_has("[ERROR] TIFF deletion failed"));
    EXPECT_TRUE(log_has("FileSystemError detail: errno=13 winerror=32"));
    EXPECT_TRUE(is_jpeg(photo("IMG_1.jpg")));
    EXPECT_TRUE(platform::exists(sidecar_));
    EXPECT_TRUE(platform::exists(P_));
}

TEST_F(WorkflowRun, DeletionFailingOtherwiseShowsTheErrorText) {
    core::settings().DELETE_TIFF = true;
    make_photo(P_);
    const platform::FileSystemError refused = platform::errno_error(EPERM, P_);
    platform::set_file_op_hook([&](platform::FileOp op, const std::string& source, const std::string&) {
        if (op == platform::FileOp::remove && source == P_) throw refused;
    });
    const WorkflowResult result = run(P_);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.text, core::t("err_delete_tiff", refused));
    EXPECT_FALSE(log_has("TIFF deletion locked")) << "no retry for an error that is no lock";
    EXPECT_TRUE(pauses_.empty());
}

// ---- two runs on one photo -------------------------------------------------

// The built program edits the scene's photo, its plug-in window open until
// the file `go` appears (or until it is killed); returns once the plug-in
// runs, with the running program.
test::RunningProgram start_first_run(const test::ProgramScene& scene, const std::string& go) {
    const std::string started = scene.dir / "first-run-plugin.json";
    std::optional<test::RunningProgram> program;
    {
        quenwick::test::EnvGuard record("QUENWICK_SIM_RECORD", started);
        quenwick::test::EnvGuard wait("QUENWICK_SIM_WAIT_FOR", go);
        program.emplace(scene.start({scene.P}));
    }
    if (!wait_for_file(started, std::chrono::seconds(60))) {
        ADD_FAILURE() << "the first run's plug-in did not start\n" << scene.log_text();
    }
    return std::move(*program);
}

// The run files of the scene's photo, in the scene's data folder.
RunFiles scene_run_files(const test::ProgramScene& scene) {
    quenwick::test::EnvGuard data("LOCALAPPDATA", scene.data_root.path());
    return run_files_for(scene.P);
}

TEST_F(WorkflowRun, ASecondRunOnAPhotoBeingEditedTouchesNothingInEitherLanguage) {
    QUENWICK_REQUIRE_BUILT_PROGRAM();
    test::ProgramScene scene(test::ProgramSetup{.mode = "nothing", .qt_platform = "xcb"});
    scene.fresh_photo(kEarlierEdit);
    const std::string go = scene.dir / "go";
    test::RunningProgram first = start_first_run(scene, go);

    // The first run has prepared the photo, made its backup and holds the
    // lock, which lies in the data folder, not beside the photo.
    const std::map<std::string, Snapshot> during = folder_snapshot(scene.photos);
    EXPECT_EQ(names_in(scene.photos), (Names{"IMG_1.json", "IMG_1.tif", "IMG_1.tif.Quenwick.bak"}));
    const RunFiles files = scene_run_files(scene);
    EXPECT_TRUE(platform::exists(files.lock));

    core::settings().ASK_PLUGIN = true;  // not even the chooser may show
    const struct {
        const char* lang;
        const char* text;
    } languages[] = {
        {"en", "This photo is already being edited by Quenwick:\nIMG_1.tif\n\n"},
        {"it", "Questa foto \xc3\xa8 gi\xc3\xa0 in modifica con Quenwick:\nIMG_1.tif\n\n"},
    };
    for (const auto& l : languages) {
        SCOPED_TRACE(l.lang);
        core::settings().LANG = l.lang;
        test::AnsweringChooser chooser("Tinta Prismo");
        WorkflowResult second;
        {
            quenwick::test::EnvGuard data("LOCALAPPDATA", scene.data_root.path());
            second = run(scene.P, chooser);
        }
        EXPECT_FALSE(second.ok);
        EXPECT_EQ(second.text, core::t("err_tiff_busy", "IMG_1.tif"));
        EXPECT_TRUE(second.text.starts_with(l.text)) << second.text;
        EXPECT_EQ(chooser.calls, 0);
        EXPECT_EQ(folder_snapshot(scene.photos), during) << "no backup, rename, sidecar or JPEG";
    }
    EXPECT_FALSE(record()) << "the second run started no plug-in";
    EXPECT_TRUE(
        log_has("[ERROR] TIFF is already being edited by another Quenwick run (lock held: " + files.lock + ")"));

    // The user closes the first run's plug-in without saving.
    platform::write_file(go, "");
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(test::log_values(scene.log_text(), "Workflow result: "),
              std::vector<std::string>{"ok=True msg=no_edits"});
    EXPECT_EQ(platform::read_file(scene.P), scene.original);
    EXPECT_EQ(names_in(scene.photos), (Names{"IMG_1.json", "IMG_1.tif"})) << "no backup left";
    EXPECT_TRUE(names_in(platform::parent_path(files.lock)).empty()) << "no lock and no journal left";
}

// A symbolic link to a file elsewhere; false where links cannot be made
// (MinGW's std::filesystem has none; Wine's CreateSymbolicLinkW reports
// success and makes nothing).
bool make_link(const std::string& target, const std::string& link) {
#ifdef _WIN32
    constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    if (!::CreateSymbolicLinkW(platform::wide(link).c_str(), platform::wide(target).c_str(), kUnprivileged))
        return false;
#else
    std::error_code error;
    std::filesystem::create_symlink(test::fs_path(target), test::fs_path(link), error);
    if (error) return false;
#endif
    return platform::is_symlink(link);
}

TEST_F(WorkflowRun, TwoProgramsAtOnceOnOnePhotoOrOnALinkAndItsTarget) {
    QUENWICK_REQUIRE_BUILT_PROGRAM();
    for (const bool through_link : {false, true}) {
        SCOPED_TRACE(through_link ? "the second through a link to the photo" : "both on the photo's own name");
        test::ProgramScene scene(test::ProgramSetup{.mode = "nothing", .qt_platform = "xcb"});
        scene.fresh_photo(kEarlierEdit);
        std::string second_path = scene.P;
        if (through_link) {
            platform::create_directories(scene.dir / "links");
            second_path = platform::join(scene.dir / "links", "Other.TIF");
            if (!make_link(scene.P, second_path)) GTEST_SKIP() << "no symbolic links here";
        }
        const std::string go = scene.dir / "go";
        test::RunningProgram first = start_first_run(scene, go);
        const std::map<std::string, Snapshot> during = folder_snapshot(scene.photos);

        // Without a display the second run's error box cannot open: it ends
        // with the message on standard error.
        EXPECT_EQ(scene.run({second_path}), 1);
        EXPECT_EQ(test::log_values(scene.log_text(), "Workflow result: ok=False msg="),
                  std::vector<std::string>{"This photo is already being edited by Quenwick:"});
        EXPECT_EQ(folder_snapshot(scene.photos), during);
        if (through_link) {
            EXPECT_EQ(names_in(scene.dir / "links"), Names{"Other.TIF"}) << "nothing beside the link either";
        }

        platform::write_file(go, "");
        EXPECT_EQ(first.wait(), 0);
        EXPECT_EQ(platform::read_file(scene.P), scene.original);
        EXPECT_EQ(names_in(scene.photos), (Names{"IMG_1.json", "IMG_1.tif"}));
    }
}

TEST_F(WorkflowRun, AKilledRunIsRepairedByTheNextOne) {
    QUENWICK_REQUIRE_BUILT_PROGRAM();
    test::ProgramScene scene(test::ProgramSetup{.mode = "nothing", .qt_platform = "xcb"});
    scene.fresh_photo(kEarlierEdit);
    const Snapshot original = snapshot(scene.P);
    test::RunningProgram first = start_first_run(scene, scene.dir / "never");
    first.kill_everything();  // the program and its plug-in, as the task manager would
    const RunFiles files = scene_run_files(scene);
    EXPECT_TRUE(platform::exists(files.journal));
    EXPECT_NE(platform::read_file(scene.P), scene.original) << "killed with the photo prepared";
#ifndef _WIN32
    // Windows removes a killed program's lock file itself (delete on close).
    ASSERT_TRUE(platform::exists(files.lock)) << "the killed run could not remove its lock file";
#endif

    use_mode("nothing");
    WorkflowResult next;
    {
        quenwick::test::EnvGuard data("LOCALAPPDATA", scene.data_root.path());
        next = run(scene.P);
    }
    EXPECT_TRUE(next.ok) << next.text;
    EXPECT_EQ(next.text, "no_edits");
    EXPECT_TRUE(record()) << "the plug-in ran";
    EXPECT_TRUE(log_has("[WARNING] Found the journal of an interrupted run on this photo: " + files.journal));
    EXPECT_TRUE(log_has("[INFO] Original restored from backup (interrupted run): " + files.photo));
    EXPECT_TRUE(snapshot(scene.P) == original) << "the host's photo, with its time";
    EXPECT_EQ(names_in(scene.photos), (Names{"IMG_1.json", "IMG_1.tif"}));
    EXPECT_TRUE(names_in(platform::parent_path(files.lock)).empty()) << "no lock and no journal left";
}

// A power cut can leave a backup short, or with blocks that never reached
// the disk, under a journal that calls it complete: its size and digest
// tell, and such a backup is never put back over the photo.
TEST_F(WorkflowRun, ABackupThatIsNotWhatTheKilledRunWroteIsKeptAndNeverPutBack) {
    QUENWICK_REQUIRE_BUILT_PROGRAM();
    for (const bool short_backup : {true, false}) {
        SCOPED_TRACE(short_backup ? "cut short" : "other bytes");
        test::ProgramScene scene(test::ProgramSetup{.mode = "nothing", .qt_platform = "xcb"});
        scene.fresh_photo(kEarlierEdit);
        test::RunningProgram first = start_first_run(scene, scene.dir / "never");
        first.kill_everything();
        const std::string prepared = platform::read_file(scene.P);
        const std::string backup = scene.P + ".Quenwick.bak";
        std::string damaged = scene.original;
        if (short_backup) {
            damaged.resize(damaged.size() / 2);
        } else {
            damaged[damaged.size() / 2] ^= 0x5a;
        }
        platform::write_file(backup, damaged);
        const RunFiles files = scene_run_files(scene);

        use_mode("nothing");
        WorkflowResult next;
        {
            quenwick::test::EnvGuard data("LOCALAPPDATA", scene.data_root.path());
            next = run(scene.P);
        }
        EXPECT_EQ(next.text, "no_edits");
        EXPECT_TRUE(log_has("[WARNING] The backup of an interrupted run is not what that run wrote (" +
                            std::to_string(damaged.size()) + " bytes, " + std::to_string(scene.original.size()) +
                            " expected, or other bytes): not put back over " + files.photo + ", kept as " + backup +
                            ".1"));
        EXPECT_EQ(platform::read_file(scene.P), prepared) << "the photo is not overwritten";
        EXPECT_EQ(platform::read_file(backup + ".1"), damaged);
        EXPECT_EQ(names_in(scene.photos), (Names{"IMG_1.json", "IMG_1.tif", "IMG_1.tif.Quenwick.bak.1"}));
    }
}

TEST_F(WorkflowRun, APhotoHandedOverAfreshAfterAKilledRunIsKeptWithTheBackup) {
    QUENWICK_REQUIRE_BUILT_PROGRAM();
    test::ProgramScene scene(test::ProgramSetup{.mode = "nothing", .qt_platform = "xcb"});
    scene.fresh_photo(kEarlierEdit);
    test::RunningProgram first = start_first_run(scene, scene.dir / "never");
    first.kill_everything();
    // The host writes the photo anew before the user starts the next edit.
    quenwick::test::TiffOptions options;
    options.width = 80;
    quenwick::test::make_tiff(scene.P, options);
    const std::string fresh = platform::read_file(scene.P);
    const RunFiles files = scene_run_files(scene);

    use_mode("nothing");
    WorkflowResult next;
    {
        quenwick::test::EnvGuard data("LOCALAPPDATA", scene.data_root.path());
        next = run(scene.P);
    }
    EXPECT_EQ(next.text, "no_edits");
    EXPECT_EQ(platform::read_file(scene.P), fresh) << "the fresh hand-over is kept";
    EXPECT_EQ(platform::read_file(scene.P + ".Quenwick.bak.1"), scene.original) << "and so is the backup";
    EXPECT_TRUE(log_has("[WARNING] The photo " + files.photo +
                        " changed after an interrupted run prepared it: kept as it is, backup kept at " + scene.P +
                        ".Quenwick.bak"));
    EXPECT_EQ(names_in(scene.photos), (Names{"IMG_1.json", "IMG_1.tif", "IMG_1.tif.Quenwick.bak.1"}));
}

// ---- photo folders as users have them ------------------------------------

TEST_F(WorkflowRun, ALinkedPhotoIsEditedWhereItLiesAndStaysALink) {
    const std::string library = dir_ / "library";
    platform::create_directories(library);
    const std::string target = platform::join(library, "DSC_9.tif");
    const struct {
        const char* what;
        const char* mode;
        bool delete_tiff;
        const char* word;
        bool target_edited;
        bool link_kept;
        Names photos;  // beside the link afterwards
    } cases[] = {
        {"nothing saved", "nothing", false, "no_edits", false, true, {"IMG_1.json", "IMG_1.tif"}},
        {"saved in place", "in_place", false, "done", true, true, {"IMG_1.jpg", "IMG_1.json", "IMG_1.tif"}},
        // What is deleted is the name handed over; the photo it led to stays.
        {"saved in place, TIFF deleted", "in_place", true, "done", true, false, {"IMG_1.jpg", "IMG_1.json"}},
        // The save is the new file where the link was; the photo the link
        // led to gets back what it was before the preparation.
        {"saved over the link", "in_place_over_link", false, "done", false, false,
         {"IMG_1.jpg", "IMG_1.json", "IMG_1.tif"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(test::fs_path(photos_));
        platform::create_directories(photos_);
        make_photo(target);
        if (!make_link(target, P_)) GTEST_SKIP() << "no symbolic links here";
        platform::write_file(sidecar_, kEarlierEdit);
        const Snapshot original = snapshot(target);
        core::settings().DELETE_TIFF = c.delete_tiff;
        use_mode(c.mode);

        const WorkflowResult result = run(P_);
        EXPECT_TRUE(result.ok) << result.text;
        EXPECT_EQ(result.text, c.word);
        EXPECT_EQ(names_in(photos_), c.photos);
        EXPECT_EQ(names_in(library), Names{"DSC_9.tif"}) << "no backup or working file left beside the target";
        if (c.link_kept) {
            EXPECT_TRUE(platform::is_symlink(P_)) << "the link stays a link";
        }
        if (c.target_edited) {
            const std::optional<std::string> tag = imaging::leggi_tag_da_tiff(target);
            ASSERT_TRUE(tag);
            EXPECT_EQ(json::write(json::parse(*tag)), saved_recipe(kEarlierEdit, "Tinta Prismo"));
            EXPECT_NE(snapshot(target).bytes, original.bytes) << "the real photo holds the save";
        } else {
            EXPECT_TRUE(snapshot(target) == original) << "the real photo as it was, bytes and time";
        }
        if (result.text == "done") {
            EXPECT_EQ(platform::read_file(sidecar_), saved_recipe(kEarlierEdit, "Tinta Prismo"));
        }
        EXPECT_TRUE(log_has("TIFF is a link; editing its target: " + platform::real_path(target)));
    }
}

TEST_F(WorkflowRun, APhotoInAFolderTheUserCannotWriteGoesThroughAPluginSession) {
#ifdef _WIN32
    GTEST_SKIP() << "an ordinary user is made with setpriv, which Windows does not have";
#else
    QUENWICK_REQUIRE_BUILT_PROGRAM();
    if (!platform::is_regular_file("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv";
    // Root ignores file modes: the program runs as the user "nobody".
    test::ProgramScene scene(
        test::ProgramSetup{.mode = "nothing",
                           .qt_platform = "xcb",
                           .launcher = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}});
    scene.fresh_photo(kEarlierEdit);
    platform::remove_file(platform::join(scene.photos, "IMG_1.json"));  // without a sidecar nothing is written there
    for (const auto& entry : std::filesystem::recursive_directory_iterator(test::fs_path(scene.data_root.path())))
        ASSERT_EQ(::chown(entry.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(scene.data_root.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(scene.photos.c_str(), 0555), 0);
    ASSERT_EQ(::chmod(scene.P.c_str(), 0444), 0);

    EXPECT_EQ(scene.run({scene.P}), 0);
    ::chmod(scene.photos.c_str(), 0755);
    const std::string log = scene.log_text();
    EXPECT_EQ(test::log_values(log, "Workflow result: "), std::vector<std::string>{"ok=True msg=no_edits"}) << log;
    EXPECT_NE(log.find("Launching Orv and waiting for the session to close..."), std::string::npos) << log;
    EXPECT_EQ(platform::read_file(scene.P), scene.original);
    EXPECT_EQ(names_in(scene.photos), Names{"IMG_1.tif"});
#endif
}

TEST_F(WorkflowRun, APhotoWhoseNameIsNearTheLimitIsPreparedAndPutBack) {
    // The longest name whose backup name still fits the file system's 255.
    const std::string P = photo(std::string(242 - 4, 'n') + ".tif");
    make_photo(P);
    platform::write_file(photo(std::string(242 - 4, 'n') + ".json"), kEarlierEdit);
    const Snapshot original = snapshot(P);
    use_mode("nothing");
    const WorkflowResult result = run(P);
    EXPECT_TRUE(result.ok) << result.text;
    EXPECT_EQ(result.text, "no_edits");
    EXPECT_EQ(record()->find("tag")->as_string(), core::to_crlf(kEarlierEdit)) << "the plug-in got the earlier edit";
    EXPECT_TRUE(snapshot(P) == original);
    EXPECT_EQ(names_in(photos_).size(), 2u) << ::testing::PrintToString(names_in(photos_));
}

TEST_F(WorkflowRun, APhotoWhoseNameIsNearTheLimitIsSavedInPlaceAndExported) {
    // The JPEG's name leaves no room for its temporary file's usual suffix
    // (the plug-in stand-in's own temporary file still fits).
    const std::string stem(228 - 4, 'n');
    const std::string P = photo(stem + ".tif");
    make_photo(P);
    platform::write_file(photo(stem + ".json"), kEarlierEdit);
    use_mode("in_place");
    const WorkflowResult result = run(P);
    EXPECT_TRUE(result.ok) << result.text;
    EXPECT_EQ(result.text, "done");
    EXPECT_TRUE(platform::is_regular_file(photo(stem + ".jpg")));
    EXPECT_EQ(names_in(photos_), (Names{stem + ".jpg", stem + ".json", stem + ".tif"}));
}

}  // namespace
}  // namespace quenwick::workflow
