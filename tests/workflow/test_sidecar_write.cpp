// The sidecar's replacement after a save, as the user's folder has it: a
// sidecar the user made read-only, one that is a link to a file elsewhere,
// one with its own permissions or attributes, and the temporary file that a
// run killed while writing it left behind.
#include "program_fixture.h"
#include "workflow_fixture.h"

#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quenwick::workflow {
namespace {

using test::is_jpeg;
using test::kEarlierEdit;
using test::message_prefix;
using test::names_in;
using test::saved_recipe;

using Names = std::vector<std::string>;
namespace fs = std::filesystem;

class SidecarWrite : public test::WorkflowRunTest {};

TEST_F(SidecarWrite, ALinkedSidecarStaysALinkAndItsTargetGetsTheNewRecipe) {
    make_photo(P_);
    const std::string recipes = dir_ / "recipes";
    platform::create_directories(recipes);
    const std::string target = platform::join(recipes, "IMG_1.json");
    platform::write_file(target, kEarlierEdit);
    const fs::path relative = fs::path("..") / "recipes" / "IMG_1.json";
    std::error_code error;
#ifdef _WIN32
    ::CreateSymbolicLinkW(test::fs_path(sidecar_).wstring().c_str(), relative.wstring().c_str(),
                          SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
#else
    fs::create_symlink(relative, test::fs_path(sidecar_), error);
#endif
    if (!fs::is_symlink(test::fs_path(sidecar_), error)) GTEST_SKIP() << "no symbolic links here (Wine makes none)";

    const WorkflowResult result = run(P_);
    EXPECT_EQ(result.text, "done");
    EXPECT_TRUE(fs::is_symlink(test::fs_path(sidecar_)));
    EXPECT_EQ(fs::read_symlink(test::fs_path(sidecar_)), relative);
    EXPECT_EQ(platform::read_file(target), saved_recipe(kEarlierEdit, "Tinta Prismo"));
    EXPECT_EQ(names_in(recipes), Names{"IMG_1.json"});
    EXPECT_EQ(names_in(photos_), (Names{"IMG_1.jpg", "IMG_1.json", "IMG_1.tif"}));
    EXPECT_TRUE(is_jpeg(photo("IMG_1.jpg")));
}

TEST_F(SidecarWrite, TheSidecarKeepsItsPermissionsOrAttributes) {
    make_photo(P_);
    platform::write_file(sidecar_, kEarlierEdit);
#ifdef _WIN32
    ASSERT_TRUE(::SetFileAttributesW(test::fs_path(sidecar_).wstring().c_str(),
                                     FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
    const std::uint32_t before = platform::status(sidecar_).attributes.value();
#else
    ASSERT_EQ(::chmod(sidecar_.c_str(), 0640), 0);
#endif
    EXPECT_EQ(run(P_).text, "done");
    EXPECT_EQ(platform::read_file(sidecar_), saved_recipe(kEarlierEdit, "Tinta Prismo"));
#ifdef _WIN32
    EXPECT_EQ(platform::status(sidecar_).attributes.value(), before);
    ::SetFileAttributesW(test::fs_path(sidecar_).wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
#else
    struct stat st {};
    ASSERT_EQ(::stat(sidecar_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
#endif
}

TEST_F(SidecarWrite, ATemporarySidecarLeftByAKilledWriteIsRemovedByTheNextRunAndNothingElse) {
    // Whatever the next run's plug-in saves, nothing included.
    for (const auto& [mode, word] : {std::pair{"in_place", "done"}, std::pair{"nothing", "no_edits"}}) {
        SCOPED_TRACE(mode);
        make_photo(P_);
        platform::write_file(sidecar_, kEarlierEdit);
        const std::string leftover = photo(".IMG_1.json.k7q2x9m4ab.tmp");
        platform::write_file(leftover, "{\n  \"plugin\": \"Tin");
        // Names of the same look that are not a temporary sidecar of this photo.
        const Names others = {".IMG_1.json.k7q2x9m4a.tmp", "IMG_1.json.k7q2x9m4ab.tmp", ".IMG_2.json.k7q2x9m4ab.tmp",
                              ".IMG_1.jpg.k7q2x9m4ab.tmp"};
        for (const std::string& name : others) platform::write_file(photo(name), "someone else's");

        const int removals = log_count("Removed " + leftover + ", left by an interrupted sidecar write");
        use_mode(mode);
        EXPECT_EQ(run(P_).text, word);
        EXPECT_FALSE(platform::exists(leftover));
        for (const std::string& name : others) EXPECT_TRUE(platform::is_regular_file(photo(name))) << name;
        EXPECT_EQ(log_count("Removed " + leftover + ", left by an interrupted sidecar write"), removals + 1);
        EXPECT_TRUE(log_has("[WARNING] Removed " + leftover)) << log_text();
        if (std::string(mode) == "in_place")
            EXPECT_EQ(platform::read_file(sidecar_), saved_recipe(kEarlierEdit, "Tinta Prismo"));
        else
            EXPECT_EQ(platform::read_file(sidecar_), kEarlierEdit);
        for (const std::string& name : others) platform::remove_file(photo(name));
    }
}

#ifdef _WIN32
TEST_F(SidecarWrite, AReadOnlySidecarIsRefusedAndLeftAsItIs) {
    make_photo(P_);
    platform::write_file(sidecar_, kEarlierEdit);
    ASSERT_TRUE(::SetFileAttributesW(test::fs_path(sidecar_).wstring().c_str(), FILE_ATTRIBUTE_READONLY));
    const std::int64_t time = platform::modification_time(sidecar_);

    const WorkflowResult result = run(P_);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.text, core::t("err_read_only_file", sidecar_) + core::t("err_backup_kept", P_ + ".Quenwick.bak"))
        << "not taken for a file another program holds, and the backup named";
    EXPECT_EQ(platform::read_file(sidecar_), kEarlierEdit);
    EXPECT_EQ(platform::modification_time(sidecar_), time);
    EXPECT_TRUE(platform::status(sidecar_).attributes.value() & FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(names_in(photos_), (Names{"IMG_1.json", "IMG_1.tif", "IMG_1.tif.Quenwick.bak"}))
        << "no JPEG, no temporary file; the backup stays after a save that was not processed";
    ::SetFileAttributesW(test::fs_path(sidecar_).wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
}
#else
// The built program run by the ordinary user nobody (root ignores file
// modes), on a photo in nobody's own folder whose sidecar nobody made
// read-only.
TEST(SidecarWriteAsAUser, AReadOnlySidecarIsRefusedAndLeftAsItIs) {
    QUENWICK_REQUIRE_BUILT_PROGRAM();
    if (::geteuid() != 0 && ::geteuid() != 65534) GTEST_SKIP() << "needs root to become nobody";
    if (!platform::is_regular_file("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv";
    test::ProgramScene scene(test::ProgramSetup{});
    scene.fresh_photo(kEarlierEdit);
    const std::string sidecar = platform::join(scene.photos, "IMG_1.json");
    // Everything the run reads is readable, its data folder and the photo
    // folder are the user's; the sidecar alone is read-only.
    for (const std::string& folder : {scene.dir.path(), scene.data_root.path()}) {
        fs::permissions(test::fs_path(folder), fs::perms::all, fs::perm_options::add);
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(test::fs_path(folder))) {
            ::chown(entry.path().c_str(), 65534, 65534);
            if (entry.is_directory()) fs::permissions(entry.path(), fs::perms::all, fs::perm_options::add);
        }
    }
    ASSERT_EQ(::chmod(sidecar.c_str(), 0444), 0);
    const std::int64_t time = platform::modification_time(sidecar);

    test::RunningProgram program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  test::built_program(), scene.P},
                                 {{"LOCALAPPDATA", scene.data_root.path()},
                                  {"TMPDIR", scene.data_root.path()},
                                  {"HOME", scene.data_root.path()},
                                  {"QUENWICK_SIM_MODE", "in_place"},
                                  // No display: the error box cannot open, so the
                                  // run ends instead of waiting for a click.
                                  {"QT_QPA_PLATFORM", "xcb"}},
                                 {"DISPLAY", "WAYLAND_DISPLAY"});
    program.wait();

    const std::string log = scene.log_text();
    const std::vector<std::string> results = test::log_values(log, "Workflow result: ");
    ASSERT_EQ(results.size(), 1u) << log;
    std::string message = message_prefix("err_read_only_file");
    message.pop_back();  // the line break: the log's line ends there
    EXPECT_TRUE(results[0].starts_with("ok=False msg=" + message)) << results[0];
    EXPECT_NE(log.find("sidecar write still locked after 12 attempts"), std::string::npos) << log;
    EXPECT_NE(log.find("Permission denied"), std::string::npos) << log;
    EXPECT_EQ(platform::read_file(sidecar), kEarlierEdit);
    EXPECT_EQ(platform::modification_time(sidecar), time);
    struct stat st {};
    ASSERT_EQ(::stat(sidecar.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_EQ(test::names_in(scene.photos), (Names{"IMG_1.json", "IMG_1.tif", "IMG_1.tif.Quenwick.bak"}))
        << "no JPEG, no temporary file; the backup stays after a save that was not processed";
}
#endif

}  // namespace
}  // namespace quenwick::workflow
