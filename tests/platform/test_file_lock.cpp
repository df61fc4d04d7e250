// The lock file that keeps two runs off one photo, natively and under Wine:
// one holder at a time, in this process or another; no file left behind
// after a normal end; and neither a process that dies holding the lock nor a
// leftover lock file blocks the next holder.
#include "platform/file_lock.h"
#include "platform/platform.h"
#include "scratch.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#ifdef _WIN32
#include "platform/wide_text.h"

#include <windows.h>
#endif

namespace quenwick::platform {
namespace {

using test::TempDir;
using namespace std::chrono_literals;

// Takes the free lock at `path` and lets it go: no file is left.
void expect_taken_and_let_go(const std::string& path) {
    std::optional<FileLock> lock = FileLock::try_lock(path);
    ASSERT_TRUE(lock) << path;
    lock.reset();
    EXPECT_FALSE(exists(path)) << path;
}

TEST(FileLock, OneHolderAtATimeAndNoFileLeftAfterRelease) {
    TempDir dir;
    const std::string path = dir / "IMG_1.tif.Quenwick.lock";

    std::optional<FileLock> first = FileLock::try_lock(path);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path(), path);
    EXPECT_TRUE(is_regular_file(path));
    EXPECT_FALSE(FileLock::try_lock(path)) << "a second holder in the same process";

    first.reset();
    EXPECT_FALSE(exists(path));
    expect_taken_and_let_go(path);
}

TEST(FileLock, AMovedLockHoldsUntilItsLastOwnerLetsGo) {
    TempDir dir;
    const std::string path = dir / "a.lock";
    const std::string other_path = dir / "b.lock";

    std::optional<FileLock> taken = FileLock::try_lock(path);
    ASSERT_TRUE(taken);
    std::optional<FileLock> moved(std::move(*taken));
    taken.reset();  // the moved-from object holds nothing to let go of
    EXPECT_FALSE(FileLock::try_lock(path));

    // Assigning another lock over it lets go of the first.
    std::optional<FileLock> other = FileLock::try_lock(other_path);
    ASSERT_TRUE(other);
    *moved = std::move(*other);
    EXPECT_FALSE(exists(path));
    EXPECT_TRUE(FileLock::try_lock(path));
    EXPECT_FALSE(FileLock::try_lock(other_path));
    moved.reset();
    EXPECT_FALSE(exists(other_path));
}

TEST(FileLock, ALeftoverLockFileBlocksNobody) {
    TempDir dir;
    const std::string path = dir / "IMG_1.tif.Quenwick.lock";
    write_file(path, "left behind by a run that was killed");
    expect_taken_and_let_go(path);
}

TEST(FileLock, AnotherProcessHoldsItUntilItDiesWithoutLettingGo) {
    TempDir dir;
    const std::string path = dir / "IMG_1.tif.Quenwick.lock";
    const std::string ready = dir / "ready";
    const std::string go = dir / "go";

    CapturedRun holder_run;
    std::thread holder([&] {
        holder_run = run_captured({quenwick::test::fixture_program("lock_holder"), path, ready, go}, 120s);
    });
    const bool holding = test::wait_until([&] { return exists(ready); }, 60s);
    const bool refused = holding && !FileLock::try_lock(path);
    write_file(go, "");  // the holder ends now, its lock still taken
    holder.join();
    ASSERT_TRUE(holding) << holder_run.err;
    EXPECT_TRUE(refused) << "taken while another process held it";
    EXPECT_EQ(holder_run.exit_code, 0) << holder_run.err;

    // Only the operating system let go; the file may still be there.
    expect_taken_and_let_go(path);
}

// A link planted at the lock's name, to someone's file or to nowhere, is
// never followed: the lock is refused, and nothing is made or changed where
// the link leads.
TEST(FileLock, ALinkAtTheLocksNameIsRefusedNotFollowed) {
    TempDir dir;
    const std::string victim = dir / "victim.txt";
    write_file(victim, "the victim's bytes");
    for (const std::string& target : {victim, dir / "nowhere.txt"}) {
        SCOPED_TRACE(target);
        const std::string path = dir / "0123456789abcdef.lock";
        std::error_code error;
        std::filesystem::create_symlink(test::fs_path(target), test::fs_path(path), error);
        if (error || !is_symlink(path)) GTEST_SKIP() << "no symbolic links here";
        EXPECT_THROW(FileLock::try_lock(path), FileSystemError);
        std::filesystem::remove(test::fs_path(path), error);  // Windows removes the link itself
    }
    EXPECT_EQ(read_file(victim), "the victim's bytes");
    EXPECT_FALSE(name_taken(dir / "nowhere.txt"));
}

TEST(FileLock, AFolderThatDoesNotExistIsAFileSystemErrorNamingTheLockFile) {
    TempDir dir;
    const std::string path = join(dir / "no such folder", "IMG_1.tif.Quenwick.lock");
    try {
        (void)FileLock::try_lock(path);
        ADD_FAILURE() << "no error";
    } catch (const FileSystemError& e) {
        EXPECT_EQ(e.filename(), path);
        EXPECT_TRUE(e.error_number().has_value());
    }
}

// What the lock of a photo is named after: its real path, the same for
// every way of naming the photo, compared as the file system compares names.
TEST(FileLock, EveryNameOfAPhotoLeadsToOneRealPath) {
    TempDir dir;
    create_directories(dir / "sub");
    const std::string photo = dir / "IMG_1.tif";
    write_file(photo, "x");
    const std::string real = real_path(photo);
    EXPECT_EQ(file_name(real), "IMG_1.tif");
    EXPECT_EQ(real_path(real), real);
    EXPECT_EQ(real_path(join(join(dir / "sub", ".."), "IMG_1.tif")), real);
    EXPECT_FALSE(is_symlink(photo));
#ifdef _WIN32
    EXPECT_EQ(path_compare_form(dir / "img_1.TIF"), path_compare_form(photo)) << "Windows ignores letter case";
    EXPECT_EQ(path_compare_form(real_path(dir / "img_1.TIF")), path_compare_form(real));
#else
    EXPECT_NE(path_compare_form(dir / "img_1.TIF"), path_compare_form(photo));
#endif
    try {
        (void)real_path(dir / "missing.tif");
        ADD_FAILURE() << "no error";
    } catch (const FileSystemError& e) {
        EXPECT_EQ(e.filename(), dir / "missing.tif");
    }

    const std::string link = join(dir / "sub", "link.tif");
#ifdef _WIN32
    constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    // Wine's CreateSymbolicLinkW reports success and makes nothing.
    if (!::CreateSymbolicLinkW(wide(link).c_str(), wide(photo).c_str(), kUnprivileged) || !exists(link))
        GTEST_SKIP() << "no symbolic links here";
#else
    std::error_code error;
    std::filesystem::create_symlink(quenwick::test::fs_path(photo), quenwick::test::fs_path(link), error);
    if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();
#endif
    EXPECT_TRUE(is_symlink(link));
    EXPECT_EQ(real_path(link), real);
    EXPECT_FALSE(is_symlink(dir / "missing.tif"));
}

}  // namespace
}  // namespace quenwick::platform
