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
// A second test replays the recording of each: at moments of it, it builds
// the folders that a power cut there could leave and runs the next run on
// them, which must find the photo as the host handed it over (or, after a
// save in place, as the user saved it), and a save that was on the disk.
#include "disk_trace.h"
#include "program_fixture.h"
#include "support/wait_until.h"

#include "imaging/prepare/vyr_tag.h"
#include "workflow/json.h"
#include "workflow/run_journal.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>

#ifndef _WIN32
#include <cerrno>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace quenwick::workflow {
namespace {

using test::is_the_plugins_save;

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

// The files the order is checked on; paths whole, every link resolved, as
// strace shows them.
struct EditFiles {
    std::string P, folder, backup, sidecar, result_tiff, jpeg, journal;
};

EditFiles edit_files(const std::string& photo, const std::string& journal, const Outcome& o) {
    EditFiles f;
    f.P = photo;
    f.folder = platform::parent_path(photo);
    f.backup = photo + ".Quenwick.bak";
    f.sidecar = platform::join(f.folder, "IMG_1.json");
    const bool exported = std::string(o.mode) == "export";
    f.result_tiff = exported ? platform::join(f.folder, "IMG_1_ORV.tif") : photo;
    f.jpeg = platform::join(f.folder, exported ? "IMG_1_ORV.jpg" : "IMG_1.jpg");
    f.journal = journal;
    return f;
}

struct TracedOp {
    std::string what;  // the call, as strace showed it
    test::DiskOp op;
};

// Checks the rules in the order of `ops`, and that every step the outcome
// makes was seen.
void expect_disk_order(const std::vector<TracedOp>& ops, const EditFiles& f, const Outcome& o) {
    test::DiskModel disk;
    std::set<std::string> seen;
    bool photo_changed = false;
    for (const auto& [what, op_] : ops) {
        const test::DiskOp* op = &op_;
        using Kind = test::DiskOp::Kind;
        const bool changes_photo = ((op->kind == Kind::write || op->kind == Kind::remove) && op->path == f.P) ||
                                   (op->kind == Kind::open && op->truncate && op->path == f.P) ||
                                   (op->kind == Kind::rename && op->to == f.P);
        if (changes_photo && !photo_changed) {
            photo_changed = true;
            seen.insert("photo changed");
            EXPECT_TRUE(disk.has(f.backup) && disk.content_on_disk(f.backup) && disk.name_on_disk(f.backup))
                << "the backup is not on the disk when the photo first changes: " << what;
            EXPECT_TRUE(disk.has(f.journal) && disk.content_on_disk(f.journal) && disk.name_on_disk(f.journal))
                << "the journal is not on the disk when the photo first changes: " << what;
        }
        if (op->ours && op->kind == Kind::rename && op->path == f.backup && op->to == f.P) {
            seen.insert("restored");
            EXPECT_TRUE(disk.content_on_disk(f.backup)) << what;
        } else if (op->ours && op->kind == Kind::rename && op->to != f.P && !op->to.ends_with("Quenwick.log.1")) {
            seen.insert("renamed to " + platform::file_name(op->to));
            EXPECT_TRUE(disk.content_on_disk(op->path)) << "moved into place before it is on the disk: " << what;
        }
        if (op->ours && op->kind == Kind::remove && op->path == f.result_tiff) {
            seen.insert("TIFF deleted");
            for (const std::string& kept : {f.jpeg, f.sidecar})
                EXPECT_TRUE(disk.has(kept) && disk.content_on_disk(kept) && disk.name_on_disk(kept))
                    << kept << " is not on the disk when the TIFF is deleted: " << what;
        }
        if (op->ours && op->kind == Kind::remove && op->path == f.backup) {
            seen.insert("backup removed");
            EXPECT_TRUE(disk.content_on_disk(f.P) && disk.name_on_disk(f.P))
                << "the saved photo is not on the disk when its backup goes: " << what;
        }
        if (op->ours && op->kind == Kind::remove && op->path == f.journal) {
            seen.insert("journal removed");
            EXPECT_TRUE(disk.folder_on_disk(f.folder)) << "the photo's folder is not on the disk when the journal goes";
        }
        disk.apply(*op);
        if (op->ours && op->kind == Kind::force && !platform::is_directory(op->path)) {
            EXPECT_LE(disk.forces_of(op->path), 1) << "forced more than once: " << what;
        }
    }
    std::set<std::string> expected = o.expected;
    expected.insert("renamed to " + platform::file_name(f.journal));
    for (const std::string& step : expected) EXPECT_TRUE(seen.count(step)) << "never seen: " << step;
}

const std::string kEarlierEdit = R"({"plugin": "Tinta Prismo", "edits": 4})";

// A photo with its earlier edit, ready for one whole edit of the built
// program in the way of `o`, which strace records into `trace` (its child
// processes too, when `with_children`).
struct RecordedEdit {
    RecordedEdit(const std::string& strace, const Outcome& o, bool with_children)
        : scene(test::ProgramSetup{.delete_tiff = true,
                                   .mode = o.mode,
                                   .qt_platform = "xcb",
                                   .launcher = test::strace_launcher(strace, trace, with_children)}) {
        scene.fresh_photo(kEarlierEdit);
        quenwick::test::EnvGuard data("LOCALAPPDATA", scene.data_root.path());
        files = run_files_for(scene.P);
    }

    test::TempDir traces;
    const std::string trace = traces / "trace.txt";
    test::ProgramScene scene;
    RunFiles files;
};

class DiskOrder : public ::testing::TestWithParam<Outcome> {};

TEST_P(DiskOrder, WhatTheNextRunReliesOnIsOnTheDiskBeforeTheStepThatReliesOnIt) {
    QUENWICK_REQUIRE_BUILT_PROGRAM();
    const std::optional<std::string> strace = platform::find_installed_program("strace");
    ASSERT_TRUE(strace) << "strace is missing: scripts/bootstrap installs it";
    const Outcome& o = GetParam();
    RecordedEdit edit(*strace, o, false);
    test::ProgramScene& scene = edit.scene;
    const RunFiles& files = edit.files;
    ASSERT_EQ(scene.run({scene.P}), 0);
    ASSERT_NE(scene.log_text().find(std::string("Workflow result: ok=True msg=") + o.word), std::string::npos)
        << scene.log_text();
    std::vector<TracedOp> ops;
    for (const test::TraceCall& call : test::read_trace(platform::read_file(edit.trace)))
        if (const std::optional<test::DiskOp> op = test::disk_op_of(call)) ops.push_back({call.name + "(" + test::unescape(call.args) + ")", *op});
    const std::string journal =
        platform::join(platform::real_path(platform::parent_path(files.journal)), platform::file_name(files.journal));
    expect_disk_order(ops, edit_files(files.photo, journal, o), o);
}

const Outcome kOutcomes[] = {
    {"SavedInPlaceTiffDeleted",
     "in_place",
     "done",
     {"photo changed", "renamed to IMG_1.json", "renamed to IMG_1.jpg", "TIFF deleted", "backup removed",
      "journal removed"}},
    {"SavedAsAnExport",
     "export",
     "done",
     {"photo changed", "restored", "renamed to IMG_1.json", "renamed to IMG_1_ORV.jpg", "TIFF deleted",
      "journal removed"}},
    {"NothingSaved", "nothing", "no_edits", {"photo changed", "restored", "journal removed"}},
};

std::string outcome_name(const ::testing::TestParamInfo<Outcome>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Outcomes, DiskOrder, ::testing::ValuesIn(kOutcomes), outcome_name);

// ---- the Windows build under Wine -------------------------------------------
// Its FlushFileBuffers comes out as an fsync in the program's own process,
// its renames and removals as calls of wineserver, which serves every Wine
// program of the prefix: the prefix's server is stopped and started again
// under strace for each run, and the two recordings are merged by their
// times. A plain server is left running at the end. The
// Windows program is started through cmd, which alone can give it a data
// folder of its own (Wine sets LOCALAPPDATA from the prefix). scripts/test
// runs this after the Windows build: QUENWICK_WINDOWS_BUILD names that build,
// WINEPREFIX its prefix.

// The wineserver of `prefix`: the process whose working folder is the
// server folder Wine names after the prefix's device and file number.
int wineserver_of(const std::string& prefix) {
    struct stat st {};
    if (::stat(prefix.c_str(), &st) != 0) return 0;
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, "/server-%lx-%lx", static_cast<unsigned long>(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    for (const platform::DirEntry& e : platform::list_directory("/proc")) {
        if (e.name.find_first_not_of("0123456789") != std::string::npos) continue;
        char cwd[4096];
        const ssize_t n = ::readlink(("/proc/" + e.name + "/cwd").c_str(), cwd, sizeof cwd - 1);
        if (n > 0 && std::string(cwd, static_cast<std::size_t>(n)).ends_with(suffix)) return std::atoi(e.name.c_str());
    }
    return 0;
}

pid_t spawn(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Stops the prefix's server and whatever runs with it.
void stop_wineserver(const std::string& wineserver) { wait_for(spawn({wineserver, "-k"})); }

std::string cmake_cache_value(const std::string& cache, const std::string& key) {
    const std::string text = test::read_file_or_empty(cache);
    const std::size_t at = text.find("\n" + key + ":");
    if (at == std::string::npos) return {};
    const std::size_t value = text.find('=', at) + 1;
    return text.substr(value, text.find('\n', value) - value);
}

// A path of ours as a Windows program under Wine names it.
std::string windows_path(const std::string& path) {
    std::string out = "Z:" + path;
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

// wineserver names a file through the prefix's drive links (dosdevices/z:):
// the path through its folder's real path.
std::string whole_path(const std::string& path, std::map<std::string, std::string>& folders) {
    const std::string folder = platform::parent_path(path);
    auto at = folders.find(folder);
    if (at == folders.end()) {
        std::string real = folder;
        try {
            real = platform::real_path(folder);
        } catch (const platform::FileSystemError&) {
        }
        at = folders.emplace(folder, real).first;
    }
    return platform::join(at->second, platform::file_name(path));
}

// What ExifTool and the plug-in move into place themselves.
bool is_theirs(const std::string& path) {
    return path.ends_with("_exiftool_tmp") || path.find(".orvsim.") != std::string::npos;
}

class DiskOrderUnderWine : public ::testing::TestWithParam<Outcome> {};

TEST_P(DiskOrderUnderWine, WhatTheNextRunReliesOnIsOnTheDiskBeforeTheStepThatReliesOnIt) {
    const std::optional<std::string> build = platform::get_env("QUENWICK_WINDOWS_BUILD");
    const std::optional<std::string> prefix = platform::get_env("WINEPREFIX");
    if (!build || !prefix) GTEST_SKIP() << "for scripts/test, after the Windows build under Wine";
    const std::optional<std::string> strace = platform::find_installed_program("strace");
    const std::optional<std::string> wine = platform::find_installed_program("wine");
    ASSERT_TRUE(strace && wine) << "strace or wine is missing: scripts/bootstrap installs them";
    const std::optional<std::string> wineserver = platform::find_installed_program("wineserver");
    ASSERT_TRUE(wineserver) << "wineserver is missing: scripts/bootstrap installs it";
    const std::string exiftool = cmake_cache_value(platform::join(*build, "CMakeCache.txt"), "QUENWICK_EXIFTOOL");
    ASSERT_FALSE(exiftool.empty()) << "the Windows build names no ExifTool";
    const Outcome& o = GetParam();

    test::TempDir dir;
    const std::string photos = dir / "photos", base = dir / "base", data = dir / "data";
    platform::create_directories(platform::join(base, "bin"));
    platform::create_directories(photos);
    platform::create_directories(platform::join(data, "Quenwick"));
    platform::copy_file(platform::join(*build, "bin/orv_simulator.exe"), platform::join(base, "bin/Orv 7 Tinta Prismo.exe"),
                        platform::CopyMode::with_times_and_attributes);
    core::Settings settings;
    settings.ORV_BASE_PATH = windows_path(base);
    settings.EXIFTOOL_PATH = windows_path(exiftool);
    settings.DELETE_TIFF = true;
    settings.DISCLAIMER_ACCEPTED = true;
    settings.ASK_PLUGIN = false;
    platform::write_file(platform::join(data, "Quenwick/" + std::string(core::CONFIG_FILE)), core::config_text(settings));
    const std::string P = platform::join(photos, "IMG_1.tif");
    quenwick::test::TiffOptions options;
    options.icc_profile = quenwick::test::icc_path("sRGB-v4.icc");
    quenwick::test::make_tiff(P, options);
    platform::write_file(platform::join(photos, "IMG_1.json"), kEarlierEdit);
    const std::string photo = platform::real_path(P);

    const std::string server_trace = dir / "server.txt", program_trace = dir / "program.txt";
    // The server makes new files (it opens them and hands them over),
    // renames and removals for its programs, and writes only its replies to
    // them: nothing else of it is recorded.
    stop_wineserver(*wineserver);
    std::vector<std::string> traced_server =
        test::strace_launcher(*strace, server_trace, false, {"-ttt"},
                              "openat,open,creat,rename,renameat,renameat2,unlink,unlinkat");
    traced_server.insert(traced_server.end(), {*wineserver, "-f", "-p"});
    const pid_t tracer = spawn(traced_server);
    ASSERT_GT(tracer, 0);
    ASSERT_TRUE(test::wait_until([&] { return wineserver_of(*prefix) > 0; }, std::chrono::seconds(60)));
    const int server = wineserver_of(*prefix);
    // The prefix's system programs (services, the desktop) start with the
    // first program and live as long as the server: started untraced, or the
    // recording would wait for them.
    wait_for(spawn({"/bin/sh", "-c", "\"$0\" cmd /c exit </dev/null >/dev/null 2>&1", *wine}));
    std::vector<std::string> argv = test::strace_launcher(*strace, program_trace, false, {"-ttt"});
    argv.insert(argv.begin(), {"/usr/bin/timeout", "300"});
    argv.insert(argv.end(), {*wine, "cmd", "/c",
                             "set LOCALAPPDATA=" + windows_path(data) + "&& set QUENWICK_SIM_MODE=" + o.mode + "&& " +
                                 windows_path(platform::join(*build, "bin/Quenwick.exe")) + " " + windows_path(P)});
    const int status = test::RunningProgram(argv, {{"WINEDEBUG", "-all"}}, {}).wait();
    stop_wineserver(*wineserver);
    wait_for(tracer);
    wait_for(spawn({"/bin/sh", "-c", "\"$0\" -p </dev/null >/dev/null 2>&1", *wineserver}));  // a plain one again
    ASSERT_EQ(status, 0);
    const std::string log = test::read_file_or_empty(platform::join(data, "Quenwick/Quenwick.log"));
    ASSERT_NE(log.find(std::string("Workflow result: ok=True msg=") + o.word), std::string::npos) << log;

    std::map<std::string, std::string> folders;
    std::vector<TracedOp> ops;
    std::string journal;
    const std::string merged = test::merge_by_time({platform::read_file(server_trace), platform::read_file(program_trace)});
    for (const test::TraceCall& call : test::read_trace(merged, "Quenwick.exe")) {
        std::optional<test::DiskOp> op = test::disk_op_of(call);
        if (!op) continue;
        op->path = whole_path(op->path, folders);
        if (!op->to.empty()) op->to = whole_path(op->to, folders);
        if (call.pid == server) op->ours = !is_theirs(op->path);
        if (journal.empty() && op->to.ends_with(".journal")) journal = op->to;
        ops.push_back({call.name + "(" + test::unescape(call.args) + ")", *op});
    }
    ASSERT_FALSE(journal.empty()) << "no journal in the recording";
    expect_disk_order(ops, edit_files(photo, journal, o), o);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, DiskOrderUnderWine, ::testing::ValuesIn(kOutcomes), outcome_name);

// The folder holds exactly `files`, with these bytes.
void put_in_place(const std::string& folder, const std::map<std::string, std::string>& files) {
    for (const auto& entry : std::filesystem::directory_iterator(test::fs_path(folder)))
        std::filesystem::remove_all(entry.path());
    for (const auto& [path, bytes] : files) platform::write_file(path, bytes);
}

class DiskReplay : public ::testing::TestWithParam<Outcome> {};

TEST_P(DiskReplay, APowerCutAtAnyMomentOfAnEditLeavesThePhotoAndTheSaveForTheNextRun) {
    QUENWICK_REQUIRE_BUILT_PROGRAM();
    const std::optional<std::string> strace = platform::find_installed_program("strace");
    ASSERT_TRUE(strace) << "strace is missing: scripts/bootstrap installs it";
    const Outcome& o = GetParam();
    RecordedEdit edit(*strace, o, true);
    test::ProgramScene& scene = edit.scene;
    const RunFiles& files = edit.files;
    const std::string P = files.photo;
    const std::string runs = platform::real_path(platform::parent_path(files.journal));
    const EditFiles f = edit_files(P, files.journal, o);
    const bool in_place = std::string(o.mode) == "in_place";
    const bool saves = std::string(o.mode) != "nothing";
    ASSERT_EQ(scene.run({scene.P}), 0);
    ASSERT_NE(scene.log_text().find(std::string("Workflow result: ok=True msg=") + o.word), std::string::npos)
        << scene.log_text();
    const std::string final_jpeg = saves ? platform::read_file(f.jpeg) : "";
    const std::string final_sidecar = platform::read_file(f.sidecar);

    // The states, taken before each rename and removal beside the photo or
    // in the journal's folder, and at the end; each in two forms.
    struct State {
        std::string moment;
        bool lost;
        bool after_done;
        std::map<std::string, std::string> photos, journal;
    };
    std::vector<State> states;
    test::DiskModel disk({f.folder, runs});
    disk.preload(P, scene.original);
    disk.preload(f.sidecar, kEarlierEdit);
    bool done = false;
    // A state met before is not run again: most steps change what one of
    // the two forms leaves, not both.
    const auto take = [&](const std::string& moment) {
        for (const bool lost : {true, false}) {
            State state{moment, lost, done, disk.after_power_cut(f.folder, lost), disk.after_power_cut(runs, lost)};
            if (std::none_of(states.begin(), states.end(), [&](const State& s) {
                    return s.after_done == state.after_done && s.photos == state.photos && s.journal == state.journal;
                }))
                states.push_back(std::move(state));
        }
    };
    for (const test::TraceCall& call : test::read_trace(platform::read_file(edit.trace))) {
        const std::optional<test::DiskOp> op = test::disk_op_of(call);
        if (!op) continue;
        using Kind = test::DiskOp::Kind;
        const std::string in = platform::parent_path(op->path);
        if ((op->kind == Kind::rename || op->kind == Kind::remove) && (in == f.folder || in == runs))
            take("before " + call.name + " of " + op->path + (op->to.empty() ? "" : " to " + op->to));
        if (op->kind == Kind::write && op->data.find("Workflow result: ok=True") != std::string::npos) done = true;
        disk.apply(*op);
    }
    take("at the end");
    ASSERT_GT(states.size(), 8u) << "the recording holds too few steps";
    std::printf("%zu states a power cut could leave\n", states.size());

    // The user's save, as the plug-in wrote it or as the JPEG and sidecar
    // made of it.
    const auto has_the_save = [&] {
        if (!saves) return false;
        const bool tiff = platform::is_regular_file(f.result_tiff) && is_the_plugins_save(f.result_tiff);
        const bool jpeg = platform::is_regular_file(f.jpeg) && platform::read_file(f.jpeg) == final_jpeg &&
                          platform::is_regular_file(f.sidecar) && platform::read_file(f.sidecar) == final_sidecar;
        return tiff || jpeg;
    };
    for (const State& state : states) {
        SCOPED_TRACE(std::string(state.lost ? "lost" : "cut short") + " " + state.moment);
        // A run that reports success has its JPEG, whole, on the disk.
        if (state.after_done && saves) {
            const auto at = state.photos.find(f.jpeg);
            EXPECT_TRUE(at != state.photos.end() && at->second == final_jpeg) << "done, and the JPEG is not whole";
        }
        put_in_place(f.folder, state.photos);
        put_in_place(runs, state.journal);
        const bool save_before = has_the_save();
        platform::remove_file(scene.log_path());
        scene.run({scene.P}, "nothing");
        const std::string log = scene.log_text();
        EXPECT_NE(log.find("Workflow result: "), std::string::npos) << "the next run did not end\n" << log;

        // The host's photo, in the photo's place or in a backup beside it,
        // unless a save in place took its place; and a save that was on the
        // disk is still there.
        std::vector<std::string> holders = {P};
        for (const platform::DirEntry& e : platform::list_directory(f.folder))
            if (e.name.starts_with("IMG_1.tif.Quenwick.bak")) holders.push_back(platform::join(f.folder, e.name));
        const bool host_photo = std::any_of(holders.begin(), holders.end(), [&](const std::string& path) {
            return platform::is_regular_file(path) && platform::read_file(path) == scene.original;
        });
        const bool save_after = has_the_save();
        EXPECT_TRUE(host_photo || (in_place && save_after))
            << "the photo is lost; beside it: " << ::testing::PrintToString(test::names_in(f.folder)) << "\n"
            << log;
        EXPECT_TRUE(save_after || !save_before)
            << "the save is lost; beside it: " << ::testing::PrintToString(test::names_in(f.folder)) << "\n"
            << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, DiskReplay, ::testing::ValuesIn(kOutcomes), outcome_name);

#endif

}  // namespace
}  // namespace quenwick::workflow
