// A power cut loses what the system had not yet put on the disk: the writes
// of the last seconds and the last changes of names in folders, in no
// promised order. So what a run relies on must be on the disk before the
// step that relies on it. One whole edit of the built program is recorded
// with strace, with ExifTool and the plug-in, for each way a save can end,
// and its writes, forces, renames and removals are checked in the order
// they happened:
//   - the backup (its content and its name) and the journal that calls it
//     complete are on the disk before the photo first changes;
//   - every file the program moves into place (JPEG, sidecar, journal,
//     ExifTool's configuration) is forced before its rename, and once;
//   - the JPEG and the sidecar, names included, are on the disk before the
//     TIFF is deleted; the saved photo before its backup goes; the photo's
//     folder before the journal goes;
//   - the backup that goes back over the photo is on the disk.
#include "disk_trace.h"
#include "program_fixture.h"

#include "workflow/run_journal.h"

#include <set>

namespace quenwick::workflow {
namespace {

struct Outcome {
    const char* name;
    const char* mode;
    const char* word;                // the run's result
    std::set<std::string> expected;  // the steps that must be seen
};

void PrintTo(const Outcome& o, std::ostream* out) { *out << o.name; }

class DiskOrder : public ::testing::TestWithParam<Outcome> {};

TEST_P(DiskOrder, WhatTheNextRunReliesOnIsOnTheDiskBeforeTheStepThatReliesOnIt) {
    QUENWICK_REQUIRE_BUILT_PROGRAM();
    const std::optional<std::string> strace = platform::find_installed_program("strace");
    ASSERT_TRUE(strace) << "strace is missing: scripts/bootstrap installs it";
    const Outcome& o = GetParam();
    test::TempDir traces;
    const std::string trace = traces / "trace.txt";
    test::ProgramScene scene(test::ProgramSetup{.delete_tiff = true,
                                                .mode = o.mode,
                                                .qt_platform = "xcb",
                                                .launcher = test::strace_launcher(*strace, trace)});
    scene.fresh_photo(R"({"plugin": "Tinta Prismo", "edits": 4})");
    // strace shows every path whole, every link resolved.
    RunFiles files;
    {
        quenwick::test::EnvGuard data("LOCALAPPDATA", scene.data_root.path());
        files = run_files_for(scene.P);
    }
    ASSERT_EQ(scene.run({scene.P}), 0);
    ASSERT_NE(scene.log_text().find(std::string("Workflow result: ok=True msg=") + o.word), std::string::npos)
        << scene.log_text();
    const std::string P = files.photo;
    const std::string folder = platform::parent_path(P);
    const std::string backup = P + ".Quenwick.bak";
    const std::string sidecar = platform::join(folder, "IMG_1.json");
    const bool exported = std::string(o.mode) == "export";
    const std::string result_tiff = exported ? platform::join(folder, "IMG_1_ORV.tif") : P;
    const std::string jpeg = platform::join(folder, exported ? "IMG_1_ORV.jpg" : "IMG_1.jpg");
    const std::string journal = platform::real_path(platform::parent_path(files.journal)) + "/" +
                                platform::file_name(files.journal);

    test::DiskModel disk;
    std::set<std::string> seen;
    bool photo_changed = false;
    for (const test::TraceCall& call : test::read_trace(platform::read_file(trace))) {
        const std::optional<test::DiskOp> op = test::disk_op_of(call);
        if (!op) continue;
        using Kind = test::DiskOp::Kind;
        const std::string what = call.name + "(" + call.args + ")";
        const bool changes_photo = ((op->kind == Kind::write || op->kind == Kind::remove) && op->path == P) ||
                                   (op->kind == Kind::open && op->truncate && op->path == P) ||
                                   (op->kind == Kind::rename && op->to == P);
        if (changes_photo && !photo_changed) {
            photo_changed = true;
            seen.insert("photo changed");
            EXPECT_TRUE(disk.has(backup) && disk.content_on_disk(backup) && disk.name_on_disk(backup))
                << "the backup is not on the disk when the photo first changes: " << what;
            EXPECT_TRUE(disk.has(journal) && disk.content_on_disk(journal) && disk.name_on_disk(journal))
                << "the journal is not on the disk when the photo first changes: " << what;
        }
        if (op->ours && op->kind == Kind::rename && op->path == backup && op->to == P) {
            seen.insert("restored");
            EXPECT_TRUE(disk.content_on_disk(backup)) << what;
        } else if (op->ours && op->kind == Kind::rename && op->to != P && !op->to.ends_with("Quenwick.log.1")) {
            seen.insert("renamed to " + platform::file_name(op->to));
            EXPECT_TRUE(disk.content_on_disk(op->path)) << "moved into place before it is on the disk: " << what;
        }
        if (op->ours && op->kind == Kind::remove && op->path == result_tiff) {
            seen.insert("TIFF deleted");
            for (const std::string& kept : {jpeg, sidecar})
                EXPECT_TRUE(disk.has(kept) && disk.content_on_disk(kept) && disk.name_on_disk(kept))
                    << kept << " is not on the disk when the TIFF is deleted: " << what;
        }
        if (op->ours && op->kind == Kind::remove && op->path == backup) {
            seen.insert("backup removed");
            EXPECT_TRUE(disk.content_on_disk(P) && disk.name_on_disk(P))
                << "the saved photo is not on the disk when its backup goes: " << what;
        }
        if (op->ours && op->kind == Kind::remove && op->path == journal) {
            seen.insert("journal removed");
            EXPECT_TRUE(disk.folder_on_disk(folder)) << "the photo's folder is not on the disk when the journal goes";
        }
        disk.apply(*op);
        if (op->ours && op->kind == Kind::force && !platform::is_directory(op->path)) {
            EXPECT_LE(disk.forces_of(op->path), 1) << "forced more than once: " << what;
        }
    }
    std::set<std::string> expected = o.expected;
    expected.insert("renamed to " + platform::file_name(journal));
    for (const std::string& step : expected) EXPECT_TRUE(seen.count(step)) << "never seen: " << step;
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, DiskOrder,
    ::testing::Values(Outcome{"SavedInPlaceTiffDeleted",
                              "in_place",
                              "done",
                              {"photo changed", "renamed to IMG_1.json", "renamed to IMG_1.jpg", "TIFF deleted",
                               "backup removed", "journal removed"}},
                      Outcome{"SavedAsAnExport",
                              "export",
                              "done",
                              {"photo changed", "restored", "renamed to IMG_1.json", "renamed to IMG_1_ORV.jpg",
                               "TIFF deleted", "journal removed"}},
                      Outcome{"NothingSaved", "nothing", "no_edits", {"photo changed", "restored", "journal removed"}}),
    [](const ::testing::TestParamInfo<Outcome>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quenwick::workflow
