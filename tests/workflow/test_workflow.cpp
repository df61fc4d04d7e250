// esegui_workflow run in-process against the real ExifTool and the plug-in
// simulator as a child process. Each test asserts what the run left on disk:
// the handed-over TIFF's bytes and time, the backup, the sidecar's bytes,
// the JPEG and the export, for every way out of a run.
#include "program_fixture.h"
#include "workflow_fixture.h"
#include "ways_out.h"

#include "imaging/exiftool/exiftool.h"
#include "imaging/prepare/vyr_tag.h"
#include "platform/file_lock.h"
#include "support/wait_until.h"
#include "workflow/run_journal.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <tuple>

#ifdef _WIN32
#include <windows.h>
#endif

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
using test::expect_way_out;
using test::WayOut;
using test::ways_out;

using Names = std::vector<std::string>;

// Adds nothing to the shared fixture, which supplies the paths, the simulator's mode, the record
// of what the plug-in was given and the pauses counted between retries. The class gives these
// tests a suite name of their own.
class WorkflowRun : public test::WorkflowRunTest {};

// Keyed by file name, so comparing two of these maps shows a file added, removed, renamed or
// altered in a single check. The tests with two runs take one map while the first run is open and
// compare it after the second run was refused.
std::map<std::string, Snapshot> folder_snapshot(const std::string& folder) {
    std::map<std::string, Snapshot> files;
    for (const std::string& name : names_in(folder)) files[name] = snapshot(platform::join(folder, name));
    return files;
}

// ---- the ways out after the plug-in ran ------------------------------------

// One test per way out, so that they run side by side.
class EachWayOut : public test::WorkflowRunTest, public ::testing::WithParamInterface<WayOut> {};

TEST_P(EachWayOut, LeavesTheDiskAsPromised) {
    const WayOut& c = GetParam();
    make_photo(P_);
    if (c.sidecar) platform::write_file(sidecar_, kEarlierEdit);
    const Snapshot original = snapshot(P_);
    core::settings().DELETE_TIFF = c.delete_tiff;
    use_mode(c.mode);

    const WorkflowResult result = run(P_);

    expect_way_out(c, result, photos_, original, log_text());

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

INSTANTIATE_TEST_SUITE_P(Cases, EachWayOut, ::testing::ValuesIn(ways_out()),
                         [](const ::testing::TestParamInfo<WayOut>& info) { return std::string(info.param.name); });

// Mixes two line ends on purpose. The existing CR LF pairs must stay as they are and not become CR
// CR LF, while the lone CR before the closing brace becomes CR LF. In the tag, `"x"\r}` therefore
// arrives as `"x"\r\n}`.
TEST_F(WorkflowRun, CarriesCrLfSidecarsInWithLineEndsNormalised) {
    make_photo(P_);
    const std::string crlf = "{\r\n  \"edits\": 1,\r\n  \"a\": \"x\"\r}";
    platform::write_file(sidecar_, crlf);
    EXPECT_EQ(run(P_).text, "done");
    EXPECT_EQ(record()->find("tag")->as_string(), "{\r\n  \"edits\": 1,\r\n  \"a\": \"x\"\r\n}");
    EXPECT_EQ(platform::read_file(sidecar_), saved_recipe(core::normalize_newlines(crlf), "Tinta Prismo"));
}

// A tag the JSON reader refuses is still the user's edit, so the run ends in `done` and keeps the
// text instead of failing. An empty tag takes the same path and gives an empty sidecar; it is not
// the same as a missing tag, which is an error in the table above.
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
        // The log is kept from one case to the next, so a plain search would be satisfied by the
        // first case's warning. Counting before the run and expecting one more ties the warning to
        // this run.
        const int warnings = log_count("Vyr tag is not valid JSON: writing raw to the sidecar.");
        EXPECT_EQ(run(P_).text, "done");
        EXPECT_EQ(platform::read_file(sidecar_), expected);
        EXPECT_EQ(log_count("Vyr tag is not valid JSON: writing raw to the sidecar."), warnings + 1);
        EXPECT_TRUE(is_jpeg(photo("IMG_1.jpg")));
    }
}

// The expected texts show that the value is parsed and written anew, not copied: `12.50` comes
// back as `12.5`, and the array is spread over lines with two spaces of indent and CR LF ends,
// while the empty array inside stays `[]`. No plug-in name appears in these results.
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
    // Each file tests one edge of the name check: `photo.tif.bak` has .tif inside the name but not
    // at its end, and `.tif` has nothing in front of the extension. `folder.tif` has a good name
    // but is a folder, which counts as not found.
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
    // Taken once the decoys exist, so every case is compared with the same listing and a single
    // stray file from any of them would show.
    const Names before = names_in(photos_);
    for (const auto& [path, key] : cases) {
        SCOPED_TRACE(path);
        // The chooser would give a usable answer if asked, so zero calls shows that the path is
        // refused before the plug-in is chosen, and not that the choice failed.
        test::AnsweringChooser chooser("Tinta Prismo");
        const WorkflowResult result = run(path, chooser);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.text, core::t(key, path));
        EXPECT_EQ(chooser.calls, 0);
        EXPECT_EQ(names_in(photos_), before);
    }
    EXPECT_FALSE(record());
}

// A configured path that leads nowhere is not enough for this case, since ExifTool may also be
// found through PATH. Both are turned away from a working copy for the length of the run.
TEST_F(WorkflowRun, WithoutExifToolNothingIsTouched) {
    make_photo(P_);
    const Snapshot original = snapshot(P_);
    core::settings().EXIFTOOL_PATH = dir_ / "no-exiftool";
    // The lambda limits the changed PATH to the run: the guard puts the old value back when it
    // returns, before the checks and whatever follows them.
    const WorkflowResult result = [&] {
        const quenwick::test::EnvGuard no_exiftool_on_path("PATH", dir_.path());
        return run(P_);
    }();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.text, core::t("err_exiftool_not_found"));
    EXPECT_TRUE(log_has("[ERROR] ExifTool not found."));
    EXPECT_TRUE(snapshot(P_) == original);
}

// An ExifTool that could never run is told before the plug-in starts, not
// after the user's whole session, and without an ExifTool run of its own.
TEST_F(WorkflowRun, AnExifToolThatCannotRunIsToldBeforeThePlugin) {
    struct Case {
        const char* name;
        std::string exiftool;
        std::string key, argument, log_line;
    };
    const std::string folder = dir_ / "tools";
    platform::create_directories(folder);
    const std::string not_a_program = platform::join(folder, "not-a-program.exe");
    platform::write_file(not_a_program, "not a program\n");
    ::chmod(not_a_program.c_str(), 0755);
    std::vector<Case> cases = {
        {"not a program", not_a_program, "err_exiftool_not_program", not_a_program,
         "[ERROR] ExifTool cannot start: not a program: " + not_a_program},
    };
#ifdef _WIN32
    // The Windows launcher copied without the folder that holds its Perl.
    const std::string alone = platform::join(folder, "exiftool.exe");
    platform::copy_file(QUENWICK_EXIFTOOL, alone, platform::CopyMode::content_only);
    cases.push_back({"launcher alone", alone, "err_exiftool_files", platform::join(folder, "exiftool_files"),
                     "[ERROR] ExifTool cannot start: its exiftool_files folder is missing or incomplete: " + alone});
#endif
    make_photo(P_);
    platform::write_file(sidecar_, kEarlierEdit);
    const Snapshot original = snapshot(P_);
    for (const Case& c : cases) {
        core::settings().EXIFTOOL_PATH = c.exiftool;
        for (const char* language : {"en", "it"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + language);
            core::settings().LANG = language;
            const WorkflowResult result = run(P_);
            EXPECT_FALSE(result.ok);
            EXPECT_EQ(result.text, core::t(c.key, c.argument));
        }
        EXPECT_TRUE(log_has(c.log_line)) << c.name;
    }
    EXPECT_FALSE(log_has("ExifTool OK") || log_has("ExifTool exit code")) << "no ExifTool run";
    EXPECT_FALSE(record()) << "the plug-in never started";
    EXPECT_TRUE(snapshot(P_) == original);
    EXPECT_EQ(platform::read_file(sidecar_), kEarlierEdit);
    EXPECT_EQ(names_in(photos_), (std::vector<std::string>{"IMG_1.json", "IMG_1.tif"}));
}

// The sidecar names no plug-in, so the question cannot be skipped. Closing the window is a choice
// of the user and not a failure: the result is ok with the word `cancelled`, and the log may hold
// no error.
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

// An empty base folder setting is treated like an unset one, and both are logged as None. The last
// row fixes the order: the chooser is asked first, so the log names its answer, Lustra, although
// there is no folder to search.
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
    // The photo is made once and reused, because no case may change the folder. The listing after
    // the loop therefore speaks for all of them together.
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

// The program hands the run its settings; whatever else the process holds
// does not count: its language, its plug-in suite, its deletion.
TEST_F(WorkflowRun, ARunFollowsTheSettingsItIsHanded) {
    make_photo(P_);
    platform::write_file(sidecar_, kEarlierEdit);
    core::Settings handed = core::settings();
    handed.LANG = "it";
    handed.DELETE_TIFF = true;
    core::settings().ORV_BASE_PATH = dir_ / "no suite";
    test::AnsweringChooser chooser;
    EXPECT_EQ(workflow::esegui_workflow(P_, chooser, handed, real_run_tools()).text, "done");
    EXPECT_EQ(names_in(photos_), (Names{"IMG_1.jpg", "IMG_1.json"}));

    make_photo(P_);
    handed.ORV_BASE_PATH = dir_ / "no suite";
    core::settings().ORV_BASE_PATH = base_;
    EXPECT_EQ(workflow::esegui_workflow(P_, chooser, handed, real_run_tools()).text, core::text_in("it", "err_orv_not_found"));
    EXPECT_NE(core::text_in("it", "err_orv_not_found"), core::t("err_orv_not_found"));
}

// A plug-in name in the sidecar beats the setting that asks. The chooser is ready with a different
// answer, Lustra, so either a call to it or the wrong executable would give a mistake away.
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
    // Four ways to be unreadable: a comma before the closing brace, a byte order mark, which the
    // reader rejects at byte 0, a lone byte E9, which is not valid UTF-8 and fails as an encoding
    // error, and an empty file. The sidecar itself must survive each of them unchanged, since it
    // may be the only copy of the edit.
    const std::pair<std::string, std::string> cases[] = {
        {"{\"edits\": 1,}", "JsonError: line 1"},
        {"\xEF\xBB\xBF{\"edits\": 1}", "JsonError: line 1, column 1 (byte 0)"},
        {"{\"note\": \"caf\xe9\"}", "EncodingError: "},
        {"", "JsonError: "},
    };
    // One photo and one snapshot serve all cases: the sidecar is read before the backup and before
    // any change to the TIFF, so a refused run leaves the photo ready for the next.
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

// The first case fails late, when the TIFF on disk has already been replaced, so only the backup
// can bring it back. The second fails on reading the TIFF. Both must end the same way: content and
// time as before, no backup left and the plug-in not started. An empty `kind` leaves only the
// fixed words of the message to compare.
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
        // Set in both directions on each round, because the setting persists and the second case
        // would otherwise inherit the failing tool.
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
    platform::set_file_op_hook([&](platform::FileOp op, const std::string& source, const std::string& target) {
        if (op == platform::FileOp::copy && target == backup_) throw held_file(source);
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

// Backups are numbered by the first free name: `.1` is taken, so the old backup moves to `.2`.
// That frees the plain name for this run's own backup, which is gone again at the end. Reusing
// `.1` would destroy what may be the last copy of a photo.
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
    // Only the replacement that moves the backup over the photo is refused, so everything up to
    // the end of the plug-in session works normally and the failure falls on the restore alone.
    platform::set_file_op_hook([&](platform::FileOp op, const std::string& source, const std::string&) {
        if (op == platform::FileOp::replace && source == backup_) throw held_file(P_);
    });
    const WorkflowResult result = run(P_);
    // The session itself ended well and nothing was saved, so the failed restore does not turn the
    // result into an error. What protects the user is the backup: it must stay, and the log must
    // say where it is.
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.text, "no_edits");
    EXPECT_EQ(snapshot(backup_), original) << "the backup is the untouched original";
    EXPECT_NE(snapshot(P_).bytes, original.bytes) << "P stays as prepared";
    EXPECT_TRUE(log_has("original restore still locked after 12 attempts (6.0s)"));
    EXPECT_TRUE(log_has("Could not restore original from backup; backup kept at " + backup_));
}

// Every file operation of a run that another program's hold can block
// waits it out: held for two attempts, each ends as it would without it.
TEST_F(WorkflowRun, EveryFileOperationOfTheRunWaitsOutAShortHold) {
#ifdef _WIN32
    GTEST_SKIP() << "under Wine the stand-in scanner holds the real files of whole edits (test_scanner)";
#endif
    using platform::FileOp;
    const std::string jpeg = photo("IMG_1.jpg");
    const std::string working_copy = P_ + ".OrvRun.bak";
    struct Case {
        const char* description;  // as the retry logs it
        FileOp op;
        std::function<bool(const std::string& source, const std::string& target)> held;
        const char* mode;
        bool delete_tiff;
        const char* word;
        Names files;
    };
    const Names saved = {"IMG_1.jpg", "IMG_1.json", "IMG_1.tif"};
    const Case cases[] = {
        {"original backup", FileOp::copy, [&](auto&, auto& to) { return to == backup_; }, "in_place", false, "done",
         saved},
        {"working copy", FileOp::copy, [&](auto&, auto& to) { return to == working_copy; }, "in_place", false, "done",
         saved},
        {"TIFF replace", FileOp::replace, [&](auto&, auto& to) { return to == P_; }, "in_place", false, "done",
         saved},
        {"journal write", FileOp::replace, [&](auto&, auto& to) { return to.ends_with(".journal"); }, "in_place",
         false, "done", saved},
        {"removal of IMG_1.tif.OrvRun.bak", FileOp::remove, [&](auto& path, auto&) { return path == working_copy; },
         "in_place", false, "done", saved},
        {"removal of IMG_1.tif.Quenwick.bak", FileOp::remove, [&](auto& path, auto&) { return path == backup_; },
         "in_place", false, "done", saved},
        {"sidecar write", FileOp::replace, [&](auto&, auto& to) { return to == sidecar_; }, "in_place", false, "done",
         saved},
        {"JPEG replace", FileOp::replace, [&](auto&, auto& to) { return to == jpeg; }, "in_place", false, "done",
         saved},
        {"TIFF deletion", FileOp::remove, [&](auto& path, auto&) { return path == P_; }, "in_place", true, "done",
         {"IMG_1.jpg", "IMG_1.json"}},
        {"original restore", FileOp::replace, [&](auto& from, auto&) { return from == backup_; }, "nothing", true,
         "no_edits", {"IMG_1.json", "IMG_1.tif"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        std::filesystem::remove_all(test::fs_path(photos_));
        platform::create_directories(photos_);
        make_photo(P_);
        platform::write_file(sidecar_, kEarlierEdit);
        core::settings().DELETE_TIFF = c.delete_tiff;
        use_mode(c.mode);
        const std::size_t lines_before = log_lines().size();
        int holds = 0;
        platform::set_file_op_hook([&](FileOp op, const std::string& source, const std::string& target) {
            if (op == c.op && c.held(source, target) && ++holds <= 2) throw held_file(op == FileOp::copy ? source : target);
        });
        const WorkflowResult result = run(P_);
        platform::set_file_op_hook({});
        EXPECT_TRUE(result.ok) << result.text;
        EXPECT_EQ(result.text, c.word);
        EXPECT_EQ(names_in(photos_), c.files);
        EXPECT_GE(holds, 3) << "held twice, then done";
        const std::vector<std::string> lines = log_lines();
        const std::vector<std::string> run_lines(lines.begin() + static_cast<std::ptrdiff_t>(lines_before), lines.end());
        const std::string d = c.description;
        EXPECT_NE(std::find(run_lines.begin(), run_lines.end(), "[WARNING] " + d + " locked (winerror=32), retry 2/12 in 0.5s"),
                  run_lines.end());
        EXPECT_NE(std::find(run_lines.begin(), run_lines.end(), "[INFO] " + d + " succeeded on attempt 3/12"),
                  run_lines.end());
        EXPECT_EQ(std::count_if(run_lines.begin(), run_lines.end(),
                                [](const std::string& l) { return l.starts_with("[ERROR]"); }),
                  0);
    }
}

// A working file or the backup held past the retry is tried again at the
// end of the run; one held for the whole run is left, named, and removed by
// the next run.
TEST_F(WorkflowRun, AWorkingFileHeldPastTheRetryIsRemovedAtTheEndOrByTheNextRun) {
#ifdef _WIN32
    GTEST_SKIP() << "the same seam natively; whole edits under Wine cost seconds each";
#endif
    struct Case {
        std::string file;
        const char* repaired;  // the next run's words for it
    };
    const Case files[] = {{P_ + ".OrvRun.bak", "left by an interrupted run"},
                          {backup_, "made obsolete by the in-place save of an interrupted run"}};
    for (const Case& c : files) {
        for (const bool held_to_the_end : {false, true}) {
            SCOPED_TRACE(c.file + (held_to_the_end ? ", held for the whole run" : ", let go of before the end"));
            std::filesystem::remove_all(test::fs_path(photos_));
            platform::create_directories(photos_);
            make_photo(P_);
            platform::write_file(sidecar_, kEarlierEdit);
            use_mode("in_place");
            // Held for every attempt of the retry, and let go of after them
            // unless held to the end.
            int attempts = 0;
            platform::set_file_op_hook([&](platform::FileOp op, const std::string& path, const std::string&) {
                if (op == platform::FileOp::remove && path == c.file &&
                    (held_to_the_end || attempts++ < core::FILE_OP_RETRIES))
                    throw held_file(path);
            });
            const WorkflowResult result = run(P_);
            platform::set_file_op_hook({});
            EXPECT_EQ(result.text, "done");
            EXPECT_TRUE(log_has("[ERROR] removal of " + platform::file_name(c.file) +
                                " still locked after 12 attempts (6.0s)"));
            const Names clean = {"IMG_1.jpg", "IMG_1.json", "IMG_1.tif"};
            if (!held_to_the_end) {
                EXPECT_TRUE(log_has("[INFO] Removed " + c.file + " at the end of the run"));
                EXPECT_EQ(names_in(photos_), clean);
                continue;
            }
            EXPECT_TRUE(log_has("[WARNING] Could not remove " + c.file + " by the end of the run ("));
            Names left = clean;
            left.push_back(platform::file_name(c.file));
            std::sort(left.begin(), left.end());
            EXPECT_EQ(names_in(photos_), left);

            use_mode("nothing");
            EXPECT_EQ(run(P_).text, "no_edits");
            EXPECT_TRUE(log_has("[WARNING] Removed " + c.file + ", " + c.repaired));
            EXPECT_EQ(names_in(photos_), clean);
        }
    }
}

// Once the retries give up, what the lock rule took for a held file is told
// for what it really was; a file really held is named.
TEST_F(WorkflowRun, AFailureTakenForAHeldFileIsToldForWhatItIs) {
    // A damaged download: its first bytes pass for a program's, so the run
    // gets as far as starting it.
    const std::string not_a_program = dir_ / platform::program_file_name("exiftool");
#ifdef _WIN32
    platform::write_file(not_a_program, "MZ damaged, no program");
#else
    platform::write_file(not_a_program, "\x7f" "ELF damaged, no program");
    ::chmod(not_a_program.c_str(), 0755);
#endif
    const std::string jpeg = photo("IMG_1.jpg");
#ifdef _WIN32
    HANDLE holder = INVALID_HANDLE_VALUE;
#endif
    struct Case {
        const char* what;
        bool sidecar;
        bool before_the_plugin;
        std::function<void()> arrange;
        std::function<std::string()> message;
        Names files;
    };
    const Case cases[] = {
        {"ExifTool that is no program, in the preparation", true, true,
         [&] { core::settings().EXIFTOOL_PATH = not_a_program; },
         [&] { return core::t("err_exiftool_not_program", not_a_program); }, {"IMG_1.json", "IMG_1.tif"}},
        {"ExifTool that is no program, for the JPEG", false, false,
         [&] { core::settings().EXIFTOOL_PATH = not_a_program; },
         [&] { return core::t("err_exiftool_not_program", not_a_program); }, {"IMG_1.json", "IMG_1.tif"}},
        // After the save in place, whose backup then stays and is named.
        {"a sidecar held for the whole retry", true, false,
         [&] {
             platform::set_file_op_hook([&](platform::FileOp op, const std::string&, const std::string& target) {
                 if (op == platform::FileOp::replace && target == sidecar_) throw held_file(target);
             });
         },
         [&] { return core::t("err_file_held", sidecar_) + core::t("err_backup_kept", backup_); },
         {"IMG_1.json", "IMG_1.tif", "IMG_1.tif.Quenwick.bak"}},
        {"a JPEG held for the whole retry", false, false,
         [&] {
             platform::set_file_op_hook([&](platform::FileOp op, const std::string&, const std::string& target) {
                 if (op == platform::FileOp::replace && target == jpeg) throw held_file(target);
             });
         },
         [&] { return core::t("err_file_held", jpeg); }, {"IMG_1.json", "IMG_1.tif"}},
#ifdef _WIN32
        // Windows refuses to delete a file with the read-only attribute, as
        // it refuses a held one (error 5); the plug-in's save has none.
        {"a result TIFF with the read-only attribute", false, false,
         [&] {
             core::settings().DELETE_TIFF = true;
             platform::set_file_op_hook([&](platform::FileOp op, const std::string& path, const std::string&) {
                 if (op == platform::FileOp::remove && path == P_)
                     ::SetFileAttributesW(test::fs_path(P_).wstring().c_str(), FILE_ATTRIBUTE_READONLY);
             });
         },
         [&] { return core::t("err_delete_read_only", "IMG_1.tif"); }, {"IMG_1.jpg", "IMG_1.json", "IMG_1.tif"}},
        // Opened as a scanner opens a file, sharing reading only, for the whole run.
        {"a sidecar another program really holds", true, false,
         [&] {
             holder = ::CreateFileW(test::fs_path(sidecar_).wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
             ASSERT_NE(holder, INVALID_HANDLE_VALUE);
         },
         [&] { return core::t("err_file_held", sidecar_) + core::t("err_backup_kept", backup_); },
         {"IMG_1.json", "IMG_1.tif", "IMG_1.tif.Quenwick.bak"}},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(test::fs_path(photos_));
        platform::create_directories(photos_);
        make_photo(P_);
        if (c.sidecar) platform::write_file(sidecar_, kEarlierEdit);
        const Snapshot original = snapshot(P_);
        core::settings().EXIFTOOL_PATH = QUENWICK_EXIFTOOL;
        core::settings().DELETE_TIFF = false;
        c.arrange();
        const WorkflowResult result = run(P_);
        platform::set_file_op_hook({});
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.text, c.message());
        EXPECT_EQ(names_in(photos_), c.files);
        if (c.before_the_plugin) {
            EXPECT_TRUE(snapshot(P_).bytes == original.bytes) << "the TIFF as it was handed over";
        }
#ifdef _WIN32
        ::SetFileAttributesW(test::fs_path(P_).wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
        if (holder != INVALID_HANDLE_VALUE) ::CloseHandle(std::exchange(holder, INVALID_HANDLE_VALUE));
#endif
    }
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

// The extension's case is carried over to the export, photo_ORV.TIF, while the JPEG gets a
// lower-case .jpg. The listing is in byte order, which is why photo.TIF stands before photo.json.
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
    // A stem that already ends in _ORV does not get it twice. With `photo_orv` the suffix is
    // added, because only the exact upper-case form counts as present. An export needs no change,
    // since its own name already carries the suffix.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"photo.tif", "in_place", "photo_ORV.jpg"},
        {"photo_ORV.tif", "in_place", "photo_ORV.jpg"},
        {"photo_orv.tif", "in_place", "photo_orv_ORV.jpg"},  // the comparison heeds letter case
        {"photo.tif", "export", "photo_ORV.jpg"},
    };
    for (const auto& [name, mode, jpeg] : cases) {
        SCOPED_TRACE(std::string(name) + " " + mode);
        // Three of the four cases expect the same photo_ORV.jpg, so a JPEG left by an earlier one
        // would pass for the result of the next.
        std::filesystem::remove_all(test::fs_path(photos_));
        platform::create_directories(photos_);
        make_photo(photo(name));
        use_mode(mode);
        EXPECT_EQ(run(photo(name)).text, "done");
        EXPECT_TRUE(is_jpeg(photo(jpeg)));
        const Names files = names_in(photos_);
        // Exactly one JPEG may exist: the renamed one must not stand beside a second under the
        // plain name.
        EXPECT_EQ(std::count_if(files.begin(), files.end(), [](const std::string& f) { return f.ends_with(".jpg"); }),
                  1);
    }
}

// The mere presence of an _ORV file proves nothing, since it may stem from an earlier session. The
// first run leaves it alone and reports no edits; in the second the plug-in writes it again, and
// only then is it taken as the result, converted and deleted. The handed-over photo stays in both,
// although deletion is on in the second.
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
    // The working folder belongs to the whole process, so it is put back before the checks. The
    // run has to resolve the relative name itself while the folder is set, yet hand it to the
    // plug-in unchanged and not as an absolute path.
    std::filesystem::current_path(cwd);
    EXPECT_EQ(result.text, "done");
    EXPECT_EQ(record()->find("argv")->as_array().at(1).as_string(), "IMG_1.tif");
    EXPECT_TRUE(is_jpeg(photo("IMG_1.jpg")));
    EXPECT_TRUE(platform::exists(sidecar_));
}

// The failure comes after the plug-in has saved. The final listing holds no JPEG, which shows that
// the sidecar is written before the conversion and that an error there ends the run.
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
    // Works only without a sidecar: a preparation would call the failing tool too and end the run
    // earlier with another message. As it is, the tool is first needed for the JPEG.
    core::settings().EXIFTOOL_PATH = quenwick::test::fixture_program("failing_tool");  // the simulator uses the real one
    core::settings().DELETE_TIFF = true;
    make_photo(P_);
    const WorkflowResult result = run(P_);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.text.starts_with(message_prefix("err_jpeg"))) << result.text;
    EXPECT_TRUE(log_has("Error during JPEG conversion"));
    // The recipe is already on disk when the conversion fails, so the user's edit is not lost with
    // the JPEG.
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

// Deletion is the last step. When it fails the result is an error, but the sidecar and the JPEG
// are complete and must stay. The figures in the log belong together: 12 retries with 0.5 seconds
// each make the 6.0 seconds it reports.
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
    // Made once, so the error thrown by the hook and the one formatted into the expected message
    // are the same. EPERM is not the error of a held file, so waiting would not help and the run
    // must give up at once.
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
    if (!test::wait_until([&] { return platform::is_regular_file(started); }, std::chrono::seconds(60))) {
        ADD_FAILURE() << "the first run's plug-in did not start\n" << scene.log_text();
    }
    return std::move(*program);
}

// A run in this process on the scene's photo, with the scene's data folder
// (where a killed run of the built program left its journal).
template <class Run>
WorkflowResult in_scene(const test::ProgramScene& scene, Run run) {
    quenwick::test::EnvGuard data("LOCALAPPDATA", scene.data_root.path());
    return run();
}

// The run files of the scene's photo, in the scene's data folder.
RunFiles scene_run_files(const test::ProgramScene& scene) {
    // The paths of the lock and the journal depend on the data folder, which is taken from the
    // environment. The guard makes this process compute the same paths as the scene's program, and
    // the result is ready before the guard ends.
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
        const WorkflowResult second = in_scene(scene, [&] { return run(scene.P, chooser); });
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
    // Lets an ordinary account create the link where Windows runs in developer mode. A Windows
    // that does not know the flag refuses the call, and the function then reports that links
    // cannot be made.
    constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    if (!::CreateSymbolicLinkW(platform::wide(link).c_str(), platform::wide(target).c_str(), kUnprivileged))
        return false;
#else
    // With an error code the library reports a failure here instead of throwing, so a file system
    // without links leads to a skipped test and not a failed one.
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
            // Folder, stem and letter case all differ from the photo's, so the two runs can only
            // meet if the lock is derived from the file the link leads to and not from the name
            // received.
            second_path = platform::join(scene.dir / "links", "Other.TIF");
            // Reached only in the second round, when the case without a link has already been
            // checked, and before a program is started, so the skip leaves nothing running.
            if (!make_link(scene.P, second_path)) GTEST_SKIP() << "no symbolic links here";
        }
        const std::string go = scene.dir / "go";
        test::RunningProgram first = start_first_run(scene, go);
        const std::map<std::string, Snapshot> during = folder_snapshot(scene.photos);

        // Without a display the second run's error box cannot open: it ends
        // with the message on standard error.
        EXPECT_EQ(scene.run({second_path}), 1);
        // The message continues on further lines, but only the rest of the matching log line is
        // returned, hence the text up to the colon. One entry is expected because the first run is
        // still open and has no result yet.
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
    const WorkflowResult next = in_scene(scene, [&] { return run(scene.P); });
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
        const WorkflowResult next = in_scene(scene, [&] { return run(scene.P); });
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
    const WorkflowResult next = in_scene(scene, [&] { return run(scene.P); });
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
    // `target_edited` and `link_kept` are separate because they vary independently: deletion
    // removes the link although the target holds the save, and a save over the link replaces it
    // with a plain file while the target goes back to the original.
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
        // Removes a link itself and not the photo it leads to. The target is written anew just
        // below, since an earlier case may have saved into it.
        std::filesystem::remove_all(test::fs_path(photos_));
        platform::create_directories(photos_);
        make_photo(target);
        if (!make_link(target, P_)) GTEST_SKIP() << "no symbolic links here";
        platform::write_file(sidecar_, kEarlierEdit);
        // Taken of the target and not through the link, because the link may be gone or have
        // become a file of its own by the time of the checks.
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
            // Parsing and writing the tag again brings it into the layout that saved_recipe uses,
            // so the content is compared and not the way the plug-in laid out its text. Reading it
            // from the target proves that the save went through the link.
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

    // With a sidecar the backup cannot be made there: said as such, not
    // taken for a file another program holds.
    platform::write_file(platform::join(scene.photos, "IMG_1.json"), kEarlierEdit);
    ASSERT_EQ(::chmod(scene.photos.c_str(), 0555), 0);
    platform::remove_file(scene.log_path());
    scene.run({scene.P});  // the error box finds no display: the log tells
    ::chmod(scene.photos.c_str(), 0755);
    const std::string second = scene.log_text();
    const std::string message = core::t("err_folder_not_writable", scene.photos);
    EXPECT_NE(second.find("Workflow result: ok=False msg=" + message.substr(0, message.find("\n\n"))),
              std::string::npos)
        << second;
    EXPECT_NE(second.find("original backup still locked after 12 attempts"), std::string::npos) << second;
    EXPECT_EQ(platform::read_file(scene.P), scene.original);
    EXPECT_EQ(names_in(scene.photos), (Names{"IMG_1.json", "IMG_1.tif"}));
#endif
}

// The numbers: 238 letters and `.tif` make 242 characters, and `.Quenwick.bak` adds 13, which
// gives exactly 255. A longer backup suffix would make the backup impossible here and with it the
// preparation. The sidecar's name has 243 characters and fits as well.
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
    // Two files, the photo and its sidecar. A backup or temporary file left behind under a
    // shortened name would raise the count.
    EXPECT_EQ(names_in(photos_).size(), 2u) << ::testing::PrintToString(names_in(photos_));
}

// The stem has 224 letters, so the TIFF's and the JPEG's names have 228 characters each, which
// leaves 27 of the 255 for a suffix. The backup's 13 fit, so the preparation is not what is tested
// here; the JPEG's temporary file must get a shorter name, and the final listing shows that it
// does not stay behind.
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

// ---- a world that misbehaves ---------------------------------------------

// Whoever can write the photo folder may plant a file, a hard link to
// another file or a symbolic link at a name the run makes for itself: the
// run never writes through it. An earlier backup's name is set aside (a link
// moves as a link); a working file's name is cleared first. Wine makes no
// symbolic links, so under Wine the hard links show it.
TEST_F(WorkflowRun, WhatIsPlantedAtTheRunsOwnNamesIsNeverWrittenThrough) {
    const std::string victim = dir_ / "victim.txt";
    struct Plant {
        const char* kind;
        std::function<bool(const std::string& at, const std::string& pointed_at)> make;
    };
    const Plant plants[] = {
        {"hard links", [&](const std::string& at, const std::string&) { platform::create_hard_link(victim, at); return true; }},
        {"links", [&](const std::string& at, const std::string&) { return make_link(victim, at); }},
        {"dangling links", [&](const std::string& at, const std::string& pointed_at) { return make_link(pointed_at, at); }},
    };
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.kind);
        const std::string folder = photo(plant.kind);
        platform::create_directories(folder);
        const std::string P = platform::join(folder, "IMG_1.tif");
        make_photo(P);
        platform::write_file(platform::join(folder, "IMG_1.json"), kEarlierEdit);
        platform::write_file(victim, "the victim's bytes");
        // The backup, the preparation's two working files, the JPEG's
        // temporary file (named after the run's lock); in the data folder the
        // recipe file and the journal's temporary file.
        const RunFiles files = run_files_for(P);
        const std::string planted[] = {P + ".Quenwick.bak",
                                       P + ".OrvRun.bak",
                                       P + ".OrvRun.tmp",
                                       platform::join(folder, "IMG_1.jpg.Quenwick-" + files.key + ".tmp"),
                                       files.recipe,
                                       files.journal + ".tmp"};
        std::vector<std::string> pointed_at;
        bool made = true;
        for (const std::string& at : planted) {
            pointed_at.push_back(dir_ / ("pointed-at-" + std::to_string(pointed_at.size())));
            made = made && plant.make(at, pointed_at.back());
        }
        if (!made) continue;  // no symbolic links here

        use_mode("in_place");
        const WorkflowResult result = run(P);
        EXPECT_TRUE(result.ok) << result.text;
        EXPECT_EQ(result.text, "done");
        EXPECT_EQ(platform::read_file(victim), "the victim's bytes");
        for (const std::string& path : pointed_at)
            EXPECT_FALSE(platform::name_taken(path)) << "a file was made where a link points: " << path;
        EXPECT_TRUE(is_jpeg(platform::join(folder, "IMG_1.jpg")));
        // The one at the backup's name set aside, the others cleared.
        EXPECT_EQ(names_in(folder), (Names{"IMG_1.jpg", "IMG_1.json", "IMG_1.tif", "IMG_1.tif.Quenwick.bak.1"}));
        EXPECT_EQ(names_in(platform::parent_path(files.lock)), Names{});
    }
}

// A photo name of 239 to 242 characters still leaves ExifTool room for its
// own working file beside it; every name the run makes there fits too, so
// such a photo edits whole: prepared, saved, its sidecar and JPEG written.
TEST_F(WorkflowRun, APhotoWithANameOf242CharactersEditsWhole) {
    const std::string stem(242 - 4, 'n');
    const std::string P = photo(stem + ".tif");
    make_photo(P);
    platform::write_file(photo(stem + ".json"), kEarlierEdit);
    use_mode("in_place");
    const WorkflowResult result = run(P);
    EXPECT_TRUE(result.ok) << result.text;
    EXPECT_EQ(result.text, "done");
    EXPECT_EQ(record()->find("tag")->as_string(), core::to_crlf(kEarlierEdit)) << "the plug-in got the earlier edit";
    EXPECT_EQ(platform::read_file(photo(stem + ".json")), core::to_crlf(saved_recipe(kEarlierEdit, "Tinta Prismo")));
    EXPECT_TRUE(is_jpeg(photo(stem + ".jpg")));
    EXPECT_EQ(names_in(photos_), (Names{stem + ".jpg", stem + ".json", stem + ".tif"}));
}

// A run killed after its photo was deleted leaves its journal and lock,
// which no run on that photo will ever find: the next run on any photo
// repairs them. A journal whose run still lives, or whose photo's folder is
// not there (a drive taken out), stays.
TEST_F(WorkflowRun, TheJournalOfARunKilledAfterItsPhotoWasDeletedIsRemovedByTheNextRun) {
    make_photo(P_);
    const std::string runs = platform::parent_path(run_files_for(P_).journal);
    const auto plant_journal = [&](const std::string& key, const std::string& gone_photo) {
        json::Value v = json::Value::object();
        v.set("photo", json::Value::string(gone_photo));
        v.set("backup", json::Value::string(gone_photo + ".Quenwick.bak"));
        v.set("backup_complete", json::Value::boolean(true));
        v.set("saved_in_place", json::Value::boolean(true));
        platform::write_file(platform::join(runs, key + ".journal"), json::write(v));
        platform::write_file(platform::join(runs, key + ".lock"), "");
        platform::write_file(platform::join(runs, key + ".recipe.txt"), "{}");
    };
    plant_journal("00000000000000a1", photo("deleted.tif"));
    plant_journal("00000000000000a2", photo("being-edited.tif"));
    plant_journal("00000000000000a3", dir_ / platform::join("unplugged", "photo.tif"));
    std::optional<platform::FileLock> live = platform::FileLock::try_lock(platform::join(runs, "00000000000000a2.lock"));
    ASSERT_TRUE(live);

    use_mode("nothing");
    const WorkflowResult result = run(P_);
    EXPECT_TRUE(result.ok) << result.text;
    EXPECT_TRUE(log_has("[WARNING] Found the journal of an interrupted run whose photo is gone: " +
                        platform::join(runs, "00000000000000a1.journal")));
    EXPECT_EQ(names_in(runs), (Names{"00000000000000a2.journal", "00000000000000a2.lock", "00000000000000a2.recipe.txt",
                                     "00000000000000a3.journal", "00000000000000a3.lock",
                                     "00000000000000a3.recipe.txt"}));
}

// ExifTool's working files that a killed run left beside the photo, its
// export or their JPEGs go with the next run on the photo, even one whose
// plug-in saves nothing.
TEST_F(WorkflowRun, ExifToolsLeftoversGoWithTheNextRunThatSavesNothing) {
    make_photo(P_);
    const Snapshot original = snapshot(P_);
    for (const char* name : {"IMG_1.jpg", "IMG_1.jpg_exiftool_tmp", "IMG_1.tif_exiftool_tmp"})
        platform::write_file(photo(name), "left by a killed run");
    use_mode("nothing");
    const WorkflowResult result = run(P_);
    EXPECT_EQ(result.text, "no_edits");
    EXPECT_TRUE(snapshot(P_) == original);
    EXPECT_EQ(names_in(photos_), (Names{"IMG_1.jpg", "IMG_1.tif"}));
    EXPECT_TRUE(log_has("[WARNING] Removed " + photo("IMG_1.jpg_exiftool_tmp") + ", left by an interrupted ExifTool run"));
}

// Two runs may make a JPEG of one name (photo.tif with the "_ORV" suffix
// on, and photo_ORV.tif). This test's process stands for the other run: it
// holds its run's lock while its temporary JPEG (and ExifTool's working file
// of it) lies beside the photo. The program's run keeps them, and removes
// only the one whose run is over.
TEST_F(WorkflowRun, ARunNeverRemovesTheJpegTemporaryOfAnotherLiveRun) {
    QUENWICK_REQUIRE_BUILT_PROGRAM();
    test::ProgramScene scene(test::ProgramSetup{.mode = "in_place", .qt_platform = "xcb"});
    scene.fresh_photo(kEarlierEdit);
    const std::string live = "IMG_1.jpg.Quenwick-00000000000000b1.tmp";
    const std::string dead = "IMG_1.jpg.Quenwick-00000000000000b2.tmp";
    std::optional<platform::FileLock> hold;
    {
        quenwick::test::EnvGuard data("LOCALAPPDATA", scene.data_root.path());
        platform::create_directories(core::get_runs_dir());
        hold = platform::FileLock::try_lock(platform::join(core::get_runs_dir(), "00000000000000b1.lock"));
    }
    ASSERT_TRUE(hold);
    for (const std::string& name : {live, live + "_exiftool_tmp", dead})
        platform::write_file(platform::join(scene.photos, name), "a JPEG being written");

    EXPECT_EQ(scene.run({scene.P}), 0);
    const std::string log = scene.log_text();
    EXPECT_EQ(test::log_values(log, "Workflow result: "), std::vector<std::string>{"ok=True msg=done"}) << log;
    EXPECT_NE(log.find("Removed " + platform::join(scene.photos, dead) + ", left by an interrupted JPEG export"),
              std::string::npos)
        << log;
    EXPECT_EQ(names_in(scene.photos),
              (Names{"IMG_1.jpg", live, live + "_exiftool_tmp", "IMG_1.json", "IMG_1.tif"}));
}

// A data folder the user cannot write (a locked-down profile) holds the
// settings and ExifTool's tag configuration: the edit goes on without the
// run's lock and journal, and the log, where it can be written, says so.
TEST_F(WorkflowRun, AReadOnlyDataFolderStopsNoEdit) {
#ifdef _WIN32
    // Under Wine, which runs as root here, a read-only file system is what
    // refuses writing: the data folder is bind-mounted read-only (Wine then
    // writes no file in it, so there is no log to read). Wine starts Linux
    // programs (mount) by their Z: path.
    QUENWICK_REQUIRE_BUILT_PROGRAM();
    if (!platform::get_env("WINEPREFIX")) GTEST_SKIP() << "needs Wine, where Linux's mount can be run";
    // Its outputs inherited: Wine hands a Linux program no pipe of ours. Nor
    // does Wine wait for it or pass its exit status on (1 either way): what
    // it did is waited for instead.
    const auto unix_run = [](const std::vector<std::string>& argv) {
        try {
            platform::run_and_wait(argv);
        } catch (const platform::FileSystemError&) {
        }
    };
    test::ProgramScene scene(test::ProgramSetup{.mode = "in_place"});
    scene.fresh_photo(kEarlierEdit);
    const std::string name = "quenwick-ro-" + std::to_string(::GetCurrentProcessId());
    const std::string base = "Z:\\tmp\\" + name, unix_base = "/tmp/" + name;
    const std::string real = base + "\\real", root = base + "\\root", data = root + "\\Quenwick";
    platform::create_directories(real);
    platform::create_directories(data);
    platform::copy_file(platform::join(platform::join(scene.data_root.path(), "Quenwick"), core::CONFIG_FILE),
                        platform::join(real, core::CONFIG_FILE), platform::CopyMode::content_only);
    platform::write_file(platform::join(real, imaging::EXIFTOOL_CONFIG_FILE), core::to_crlf(imaging::EXIFTOOL_CONFIG_CONTENT));
    const std::string mount_point = unix_base + "/root/Quenwick";
    struct Unmount {
        std::function<void()> undo;
        ~Unmount() { undo(); }
    } unmount{[&] {
        unix_run({"Z:\\bin\\umount", mount_point});
        test::wait_until([&] { return !platform::is_regular_file(platform::join(data, core::CONFIG_FILE)); },
                         std::chrono::seconds(10));
        std::error_code ignored;
        std::filesystem::remove_all(test::fs_path(base), ignored);
    }};
    const auto read_only = [&] {
        try {
            platform::write_file(platform::join(data, "probe"), "");
            platform::remove_file(platform::join(data, "probe"));
            return false;
        } catch (const platform::FileSystemError&) {
            return true;
        }
    };
    unix_run({"Z:\\bin\\mount", "--bind", unix_base + "/real", mount_point});
    if (!test::wait_until([&] { return platform::is_regular_file(platform::join(data, core::CONFIG_FILE)); },
                          std::chrono::seconds(10)))
        GTEST_SKIP() << "no bind mounts here";
    // The remount is refused ("mount point is busy") while a file in the
    // folder is open for writing, which a Wine process may still have for a
    // moment after the copies above: tried again until it takes.
    bool remounted = false;
    for (int attempt = 0; attempt < 10 && !remounted; ++attempt) {
        unix_run({"Z:\\bin\\mount", "-o", "remount,ro,bind", mount_point});
        remounted = test::wait_until(read_only, std::chrono::seconds(2));
    }
    ASSERT_TRUE(remounted) << "the data folder is not read-only";

    test::RunningProgram program({test::built_program(), scene.P},
                                 {{"LOCALAPPDATA", root},
                                  {"QUENWICK_SIM_MODE", "in_place"},
                                  {"QUENWICK_SIM_DELAY_MS", "0"},
                                  {"QT_QPA_PLATFORM", "offscreen"}},
                                 {});
    EXPECT_EQ(program.wait(), 0);
    EXPECT_TRUE(is_jpeg(platform::join(scene.photos, "IMG_1.jpg"))) << "the edit did not go through";
    EXPECT_EQ(platform::read_file(platform::join(scene.photos, "IMG_1.json")),
              core::to_crlf(saved_recipe(kEarlierEdit, "Tinta Prismo")));
    EXPECT_EQ(names_in(scene.photos), (Names{"IMG_1.jpg", "IMG_1.json", "IMG_1.tif"}));
    EXPECT_FALSE(platform::exists(platform::join(data, "runs")));
#else
    QUENWICK_REQUIRE_BUILT_PROGRAM();
    if (!platform::is_regular_file("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv";
    test::ProgramScene scene(
        test::ProgramSetup{.mode = "in_place",
                           .qt_platform = "xcb",
                           .launcher = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}});
    scene.fresh_photo(kEarlierEdit);
    const std::string data = platform::join(scene.data_root.path(), "Quenwick");
    platform::write_file(platform::join(data, imaging::EXIFTOOL_CONFIG_FILE), core::to_crlf(imaging::EXIFTOOL_CONFIG_CONTENT));
    // The log file is there and may be written; the folder may not.
    platform::write_file(scene.log_path(), "");
    platform::write_file(scene.log_path() + ".lock", "");
    for (const std::string& root : {scene.data_root.path(), scene.photos}) {
        ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(test::fs_path(root)))
            ASSERT_EQ(::chown(entry.path().c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(data.c_str(), 0555), 0);
    quenwick::test::EnvGuard record("QUENWICK_SIM_RECORD", platform::join(scene.data_root.path(), "record.json"));

    EXPECT_EQ(scene.run({scene.P}), 0);
    ::chmod(data.c_str(), 0755);
    const std::string log = scene.log_text();
    EXPECT_EQ(test::log_values(log, "Workflow result: "), std::vector<std::string>{"ok=True msg=done"}) << log;
    EXPECT_NE(log.find("editing without a lock and a journal"), std::string::npos) << log;
    EXPECT_TRUE(is_jpeg(platform::join(scene.photos, "IMG_1.jpg")));
    EXPECT_EQ(names_in(scene.photos), (Names{"IMG_1.jpg", "IMG_1.json", "IMG_1.tif"}));
    EXPECT_FALSE(platform::exists(platform::join(data, "runs")));
#endif
}

}  // namespace
}  // namespace quenwick::workflow
