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
// A second test replays the recording of an in-place save: at moments of
// it, it builds the folders that a power cut there could leave and runs the
// next run on them, which must find the photo as the host handed it over or
// as the user saved it.
#include "disk_trace.h"
#include "program_fixture.h"

#include "imaging/prepare/vyr_tag.h"
#include "workflow/json.h"
#include "workflow/run_journal.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>

namespace quenwick::workflow {
namespace {

// strace records Linux's system calls; the Windows build's order is checked
// by hand under Wine, where the same forces come out as fsync.
#ifndef _WIN32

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

// The plug-in's whole save: a TIFF whose recipe is the earlier one, edited once more.
bool is_the_plugins_save(const std::string& path) {
    try {
        const std::optional<std::string> tag = imaging::leggi_tag_da_tiff(path);
        if (!tag) return false;
        const json::Value recipe = json::parse(*tag);
        const json::Value* edits = recipe.find("edits");
        return edits && edits->as_number() == "5";
    } catch (const std::exception&) {
        return false;
    }
}

// The folder holds exactly `files`, with these bytes.
void put_in_place(const std::string& folder, const std::map<std::string, std::string>& files) {
    for (const auto& entry : std::filesystem::directory_iterator(test::fs_path(folder)))
        std::filesystem::remove_all(entry.path());
    for (const auto& [path, bytes] : files) platform::write_file(path, bytes);
}

TEST(DiskReplay, APowerCutAtAnyMomentOfAnEditLeavesThePhotoOrTheSaveForTheNextRun) {
    QUENWICK_REQUIRE_BUILT_PROGRAM();
    const std::optional<std::string> strace = platform::find_installed_program("strace");
    ASSERT_TRUE(strace) << "strace is missing: scripts/bootstrap installs it";
    test::TempDir traces;
    const std::string trace = traces / "trace.txt";
    test::ProgramScene scene(test::ProgramSetup{.delete_tiff = true,
                                                .mode = "in_place",
                                                .qt_platform = "xcb",
                                                .launcher = test::strace_launcher(*strace, trace)});
    const std::string earlier = R"({"plugin": "Tinta Prismo", "edits": 4})";
    scene.fresh_photo(earlier);
    RunFiles files;
    {
        quenwick::test::EnvGuard data("LOCALAPPDATA", scene.data_root.path());
        files = run_files_for(scene.P);
    }
    const std::string P = files.photo;
    const std::string folder = platform::parent_path(P);
    const std::string runs = platform::real_path(platform::parent_path(files.journal));
    const std::string sidecar = platform::join(folder, "IMG_1.json");
    const std::string jpeg = platform::join(folder, "IMG_1.jpg");
    ASSERT_EQ(scene.run({scene.P}), 0);
    ASSERT_NE(scene.log_text().find("Workflow result: ok=True msg=done"), std::string::npos) << scene.log_text();
    const std::string final_jpeg = platform::read_file(jpeg);
    const std::string final_sidecar = platform::read_file(sidecar);

    // The states, taken before each rename and removal beside the photo or
    // in the journal's folder, and at the end; each in two forms.
    struct State {
        std::string moment;
        bool lost;
        bool after_done;
        std::map<std::string, std::string> photos, journal;
    };
    std::vector<State> states;
    test::DiskModel disk({folder, runs});
    disk.preload(P, scene.original);
    disk.preload(sidecar, earlier);
    bool done = false;
    // A state met before is not run again: most steps change what one of
    // the two forms leaves, not both.
    const auto take = [&](const std::string& moment) {
        for (const bool lost : {true, false}) {
            State state{moment, lost, done, disk.after_power_cut(folder, lost), disk.after_power_cut(runs, lost)};
            if (std::none_of(states.begin(), states.end(), [&](const State& s) {
                    return s.after_done == state.after_done && s.photos == state.photos && s.journal == state.journal;
                }))
                states.push_back(std::move(state));
        }
    };
    for (const test::TraceCall& call : test::read_trace(platform::read_file(trace))) {
        const std::optional<test::DiskOp> op = test::disk_op_of(call);
        if (!op) continue;
        using Kind = test::DiskOp::Kind;
        const std::string in = platform::parent_path(op->path);
        if ((op->kind == Kind::rename || op->kind == Kind::remove) && (in == folder || in == runs))
            take("before " + call.name + " of " + op->path + (op->to.empty() ? "" : " to " + op->to));
        if (op->kind == Kind::write && op->data.find("Workflow result: ok=True msg=done") != std::string::npos) done = true;
        disk.apply(*op);
    }
    take("at the end");
    ASSERT_GT(states.size(), 12u) << "the recording holds too few steps";
    std::printf("%zu states a power cut could leave\n", states.size());

    for (const State& state : states) {
        SCOPED_TRACE(std::string(state.lost ? "lost" : "cut short") + " " + state.moment);
        // A run that reports "done" has its JPEG, whole, on the disk.
        if (state.after_done) {
            const auto at = state.photos.find(jpeg);
            EXPECT_TRUE(at != state.photos.end() && at->second == final_jpeg) << "done, and the JPEG is not whole";
        }
        put_in_place(folder, state.photos);
        put_in_place(runs, state.journal);
        platform::remove_file(scene.log_path());
        scene.run({scene.P}, "nothing");
        const std::string log = scene.log_text();
        EXPECT_NE(log.find("Workflow result: "), std::string::npos) << "the next run did not end\n" << log;

        // The host's photo, in the photo's place or in a backup beside it;
        // or the user's save: the saved TIFF, or its JPEG and sidecar.
        std::vector<std::string> holders = {P};
        for (const platform::DirEntry& e : platform::list_directory(folder))
            if (e.name.starts_with("IMG_1.tif.Quenwick.bak")) holders.push_back(platform::join(folder, e.name));
        const bool host_photo = std::any_of(holders.begin(), holders.end(), [&](const std::string& path) {
            return platform::is_regular_file(path) && platform::read_file(path) == scene.original;
        });
        const bool saved_tiff = platform::is_regular_file(P) && is_the_plugins_save(P);
        const bool saved_jpeg = platform::is_regular_file(jpeg) && platform::read_file(jpeg) == final_jpeg &&
                                platform::is_regular_file(sidecar) && platform::read_file(sidecar) == final_sidecar;
        EXPECT_TRUE(host_photo || saved_tiff || saved_jpeg)
            << "the photo is lost; beside it: " << ::testing::PrintToString(test::names_in_folder(folder)) << "\n"
            << log;
    }
}

#endif

}  // namespace
}  // namespace quenwick::workflow
