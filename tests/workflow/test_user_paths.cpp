// Whole edits on the folders and files a Windows user has, with the real
// ExifTool and the plug-in simulator as a child process: Quenwick installed
// per user under a name that the ANSI code page cannot hold, ExifTool where
// it cannot start at all, a photo whose path is 300 characters long, and a
// photo the host has marked read-only. Natively the same runs prove that
// nothing of this costs a Linux user anything.
#include "program_fixture.h"
#include "workflow_fixture.h"

#include "imaging/exiftool/exiftool.h"
#include "support/long_path.h"
#include "support/wine_share.h"

#include <filesystem>

#ifdef _WIN32
#include "platform/wide_text.h"

#include <windows.h>
#endif

namespace quenwick::workflow {
namespace {

using test::kEarlierEdit;
using test::names_in;
using test::saved_recipe;

namespace fs = std::filesystem;

// Łukasz Zoë Фёдор: Polish, French and Cyrillic letters, which no single
// Windows code page holds.
const std::string kUser = "\xc5\x81ukasz Zo\xc3\xab \xd0\xa4\xd1\x91\xd0\xb4\xd0\xbe\xd1\x80";

// The program and ExifTool as the per-user installer puts them, in
// `folder`; gives the program's path there.
std::string install_in(const std::string& folder) {
    platform::create_directories(folder);
    const fs::path exiftool = test::fs_path(QUENWICK_EXIFTOOL);
    fs::copy_file(exiftool, test::fs_path(folder) / exiftool.filename());
#ifdef _WIN32
    fs::copy(exiftool.parent_path() / "exiftool_files", test::fs_path(folder) / "exiftool_files",
             fs::copy_options::recursive);
#endif
    const std::string program = platform::join(folder, platform::file_name(test::built_program()));
    if (platform::is_regular_file(test::built_program()))
        platform::copy_file(test::built_program(), program, platform::CopyMode::with_times_and_attributes);
    return program;
}

#ifdef _WIN32
void set_read_only(const std::string& path, bool read_only) {
    ::SetFileAttributesW(platform::wide(path).c_str(), read_only ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL);
}
bool is_read_only(const std::string& path) {
    return platform::status(path).attributes.value() & FILE_ATTRIBUTE_READONLY;
}
#else
void set_read_only(const std::string& path, bool read_only) { ::chmod(path.c_str(), read_only ? 0444 : 0644); }
bool is_read_only(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == 0444;
}
#endif

class UserPaths : public test::WorkflowRunTest {
protected:
    // Installed once for the whole suite: the copy is large.
    static void SetUpTestSuite() {
        home_ = new test::TempDir;
        user_home_ = *home_ / platform::join("Users2", kUser);
        const std::string programs =
            platform::join(platform::join(user_home_, "AppData"), platform::join("Local", "Programs"));
        program_ = install_in(platform::join(programs, "Quenwick"));
    }
    static void TearDownTestSuite() {
        delete home_;
        home_ = nullptr;
    }

    static std::string installed_exiftool() {
        return platform::join(platform::parent_path(program_), platform::file_name(QUENWICK_EXIFTOOL));
    }

    // Whether the log shows the installed ExifTool as found and as run.
    static bool names_exiftool(const std::vector<test::LogEntry>& entries) {
        const std::string found = "ExifTool: " + installed_exiftool();
        const std::string run = "ExifTool: " + core::_fmt_cmd({installed_exiftool()}) + " ";
        bool as_found = false, as_run = false;
        for (const test::LogEntry& e : entries) {
            as_found = as_found || (e.level == "INFO" && e.message == found);
            as_run = as_run || (e.level == "INFO" && e.message.starts_with(run));
        }
        return as_found && as_run;
    }

    std::string value(const std::string& file, const std::string& tag) {
        std::string out = imaging::run_exiftool({QUENWICK_EXIFTOOL, "-s3", "-" + tag, file}).out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    static inline test::TempDir* home_ = nullptr;
    static inline std::string user_home_;
    static inline std::string program_;
};

TEST_F(UserPaths, AnEditRunsExifToolInstalledUnderAUserNameNoCodePageHolds) {
    // The data folder lies under the same name, as LOCALAPPDATA puts it.
    platform::set_env("LOCALAPPDATA", platform::join(user_home_, platform::join("AppData", "Local")));
    core::setup_logging(true);
    core::settings().EXIFTOOL_PATH = installed_exiftool();
    make_photo(P_);
    platform::write_file(sidecar_, kEarlierEdit);

    const WorkflowResult result = run(P_);

    ASSERT_TRUE(result.ok) << result.text << "\n" << log_text();
    EXPECT_EQ(result.text, "done");
    ASSERT_TRUE(record());
    EXPECT_EQ(record()->find("tag")->as_string(), core::to_crlf(kEarlierEdit));
    EXPECT_EQ(platform::read_file(sidecar_), saved_recipe(kEarlierEdit, "Tinta Prismo"));
    EXPECT_EQ(value(photo("IMG_1.jpg"), "EXIF:Artist"), quenwick::test::kArtist);
    // The log names ExifTool where the user put it, not by its short name.
    EXPECT_TRUE(names_exiftool(log_entries())) << log_text();
    EXPECT_EQ(names_in(photos_), (std::vector<std::string>{"IMG_1.jpg", "IMG_1.json", "IMG_1.tif"}));
}

// The host starts the installed program, which finds the ExifTool beside it.
TEST_F(UserPaths, TheInstalledProgramEditsAPhotoFromAFolderUnderSuchAName) {
    QUENWICK_REQUIRE_BUILT_PROGRAM();
    test::ProgramScene scene(test::ProgramSetup{.delete_tiff = true, .qt_platform = "xcb"});
    scene.fresh_photo(kEarlierEdit);
    const std::map<std::string, std::string> changes = {
        {"LOCALAPPDATA", scene.data_root.path()},
        {"TMPDIR", scene.data_root.path()},
        {"TMP", scene.data_root.path()},
        {"TEMP", scene.data_root.path()},
        {"QUENWICK_SIM_MODE", "in_place"},
        {"QUENWICK_SIM_DELAY_MS", "0"},
        {"QT_QPA_PLATFORM", "xcb"},
    };
    test::RunningProgram running({program_, scene.P}, changes, {"DISPLAY", "WAYLAND_DISPLAY"});
    EXPECT_EQ(running.wait(), 0);

    const std::string log = scene.log_text();
    EXPECT_EQ(test::log_values(log, "Workflow result: "), std::vector<std::string>{"ok=True msg=done"}) << log;
    EXPECT_TRUE(names_exiftool(test::read_log_entries(scene.log_path()))) << log;
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
    EXPECT_EQ(test::names_in(scene.photos), (std::vector<std::string>{"IMG_1.jpg", "IMG_1.json"}));
}

#ifdef _WIN32
// A folder whose name has no form in the code page and no short name: the
// user is told what to do, in the language set, before anything is touched.
TEST_F(UserPaths, ExifToolThatCannotStartIsRefusedInWordsTheUserCanActOn) {
    test::WineShare share(kUser);
    if (!share.available()) GTEST_SKIP() << "needs Wine's network shares";
    const std::string folder = platform::join(share.path(), "Quenwick");
    const std::string exiftool = platform::join(folder, "exiftool.exe");
    // Laid out as installed (never run: only the names count).
    platform::create_directories(platform::join(folder, "exiftool_files"));
    for (const char* name : {"exiftool.exe", "exiftool_files\\perl.exe", "exiftool_files\\exiftool.pl"})
        platform::write_file(platform::join(folder, name), "MZ");
    core::settings().EXIFTOOL_PATH = exiftool;
    make_photo(P_);
    platform::write_file(sidecar_, kEarlierEdit);
    const test::Snapshot before = test::snapshot(P_);

    for (const char* language : {"en", "it"}) {
        SCOPED_TRACE(language);
        core::settings().LANG = language;
        const WorkflowResult result = run(P_);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.text, core::t("err_exiftool_folder", folder));
    }
    EXPECT_TRUE(core::t("err_exiftool_folder", folder).starts_with("ExifTool non pu\xc3\xb2 avviarsi"));
    EXPECT_EQ(test::snapshot(P_), before);
    EXPECT_EQ(names_in(photos_), (std::vector<std::string>{"IMG_1.json", "IMG_1.tif"}));
    EXPECT_EQ(log_count("[ERROR] ExifTool cannot start: its folder has no name in the ANSI code page: " + exiftool), 2);
    EXPECT_FALSE(log_has("ExifTool: " + exiftool + " ")) << "ExifTool never ran";
}
#endif

// Past the 260 characters of Windows' classic limit. Wine does not enforce
// the limit, so this run proves the whole road works; the forms Windows needs
// are the platform tests'.
TEST_F(UserPaths, AnEditOfAPhotoWhosePathIs300CharactersLongLeavesOnlyTheJpegAndTheSidecar) {
    core::settings().DELETE_TIFF = true;
    const std::string folder = test::folder_of_length(dir_.path(), 290);
    platform::create_directories(folder);
    const std::string tif = platform::join(folder, "IMG_1.tif");
    ASSERT_EQ(tif.size(), 300u);
    const std::string sidecar = platform::join(folder, "IMG_1.json");
    make_photo(tif);
    platform::write_file(sidecar, kEarlierEdit);

    const WorkflowResult result = run(tif);

    ASSERT_TRUE(result.ok) << result.text << "\n" << log_text();
    EXPECT_EQ(result.text, "done");
    ASSERT_TRUE(record());
    EXPECT_EQ(record()->find("tag")->as_string(), core::to_crlf(kEarlierEdit));
    EXPECT_EQ(platform::read_file(sidecar), saved_recipe(kEarlierEdit, "Tinta Prismo"));
    const std::string jpeg = platform::join(folder, "IMG_1.jpg");
    EXPECT_EQ(value(jpeg, "EXIF:Artist"), quenwick::test::kArtist);
    EXPECT_FALSE(value(jpeg, "ICC_Profile:ProfileDescription").empty());
    EXPECT_TRUE(log_has("[INFO] TIFF deleted: " + tif));
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"IMG_1.jpg", "IMG_1.json"}));
}

// The backup is copied with the photo's attributes, the read-only mark among
// them; whatever the outcome, none of Quenwick's files stays behind, and a
// photo put back keeps its mark.
TEST_F(UserPaths, AReadOnlyPhotoLeavesNoBackupBehindAndIsPutBackReadOnly) {
    struct Case {
        const char* mode;
        const char* word;
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {"in_place", "done", {"IMG_1.jpg", "IMG_1.json"}},
        {"nothing", "no_edits", {"IMG_1.json", "IMG_1.tif"}},
        {"export", "done", {"IMG_1.json", "IMG_1.tif", "IMG_1_ORV.jpg"}},
    };
    core::settings().DELETE_TIFF = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        for (const std::string& name : names_in(photos_)) {
            set_read_only(photo(name), false);
            platform::remove_file(photo(name));
        }
        make_photo(P_);
        platform::write_file(sidecar_, kEarlierEdit);
        const std::string original = platform::read_file(P_);
        set_read_only(P_, true);
        use_mode(c.mode);

        const WorkflowResult result = run(P_);

        EXPECT_TRUE(result.ok) << result.text;
        EXPECT_EQ(result.text, c.word);
        EXPECT_EQ(names_in(photos_), c.files) << log_text();
        if (platform::exists(P_)) {
            EXPECT_EQ(platform::read_file(P_), original);
            EXPECT_TRUE(is_read_only(P_)) << "the photo put back has its own attributes";
        }
        EXPECT_FALSE(log_has("Could not remove")) << log_text();
    }
    for (const std::string& name : names_in(photos_)) set_read_only(photo(name), false);
}

}  // namespace
}  // namespace quenwick::workflow
