// File status and file operations on real files in a scratch folder,
// natively and under Wine; what only Windows does (attributes, files held
// open by another program) is tested there alone.
#include "platform/platform.h"
#include "scratch.h"
#include "support/long_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#ifdef _WIN32
#include "platform/wide_text.h"

#include <windows.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#endif

namespace quenwick::platform {
namespace {

using test::folder_of_length;
using test::fs_path;
using test::names_in;
using test::TempDir;

namespace fs = std::filesystem;

// Puts a file's modification time a day in the past.
void age_by_a_day(const std::string& path) {
    fs::last_write_time(fs_path(path), fs::last_write_time(fs_path(path)) - std::chrono::hours(24));
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Binary content with every byte value, line ends included, longer than
// one copy chunk.
std::string sample_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return bytes;
}

class HookReset {
public:
    ~HookReset() { set_file_op_hook(nullptr); }
};

TEST(Files, StatusReportsTypeSizeAndATimeNearNow) {
    TempDir dir;
    const std::string file = dir / "a.tif";
    write_file(file, "12345");
    const FileStatus st = status(file);
    EXPECT_EQ(st.type, FileType::regular);
    EXPECT_EQ(st.size, 5u);
    // Nanoseconds since the Unix epoch on every system.
    EXPECT_LT(std::llabs(st.mtime_ns - now_ns()), 120'000'000'000LL);
    EXPECT_EQ(modification_time(file), st.mtime_ns);
    EXPECT_EQ(status(dir.path()).type, FileType::directory);
#ifdef _WIN32
    EXPECT_TRUE(st.attributes.has_value());
#else
    EXPECT_FALSE(st.attributes.has_value());
#endif
    EXPECT_TRUE(exists(file));
    EXPECT_TRUE(is_regular_file(file));
    EXPECT_FALSE(is_directory(file));
    EXPECT_TRUE(is_directory(dir.path()));
    EXPECT_FALSE(is_regular_file(dir.path()));
}

TEST(Files, StatusOfAMissingFileRaisesFileNotFound) {
    TempDir dir;
    for (const std::string& path : {dir / "missing.tif", join(dir / "no folder", "missing.tif")}) {
        SCOPED_TRACE(path);
        try {
            status(path);
            ADD_FAILURE() << "no error";
        } catch (const FileSystemError& e) {
            EXPECT_EQ(e.error_number(), ENOENT);
            EXPECT_EQ(e.filename(), path);
#ifdef _WIN32
            ASSERT_TRUE(e.windows_error());
            EXPECT_TRUE(*e.windows_error() == 2 || *e.windows_error() == 3) << *e.windows_error();
#else
            EXPECT_FALSE(e.windows_error());
#endif
        }
        EXPECT_FALSE(exists(path));
        EXPECT_FALSE(is_regular_file(path));
        EXPECT_FALSE(is_directory(path));
    }
}

TEST(Files, ModificationTimeHasSubSecondResolution) {
    TempDir dir;
    const std::string file = dir / "a.tif";
    write_file(file, "first");
    const std::int64_t first = modification_time(file);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    write_file(file, "second");
    const std::int64_t second = modification_time(file);
    // Whole-second times would mostly come out equal here; that would hide
    // a save by the plug-in within the same second.
    EXPECT_GT(second, first);
    EXPECT_LT(second - first, 10'000'000'000LL);
}

TEST(Files, CopyWithTimesKeepsTheModificationTimeAndContentOnlyDoesNot) {
    TempDir dir;
    const std::string source = dir / "source.tif";
    const std::string bytes = sample_bytes((3 << 20) + 17);
    write_file(source, bytes);
    age_by_a_day(source);
    const std::int64_t old_time = modification_time(source);

    copy_file(source, dir / "kept.tif", CopyMode::with_times_and_attributes);
    EXPECT_EQ(modification_time(dir / "kept.tif"), old_time);
    EXPECT_EQ(read_file(dir / "kept.tif"), bytes);

    copy_file(source, dir / "fresh.tif", CopyMode::content_only);
    EXPECT_GT(modification_time(dir / "fresh.tif"), old_time + 3600'000'000'000LL);
    EXPECT_EQ(read_file(dir / "fresh.tif"), bytes);
    EXPECT_EQ(modification_time(source), old_time);
}

TEST(Files, CopyReplacesAnExistingTarget) {
    TempDir dir;
    write_file(dir / "source.tif", "new");
    for (CopyMode mode : {CopyMode::content_only, CopyMode::with_times_and_attributes}) {
        write_file(dir / "target.tif", "an older and longer content");
        copy_file(dir / "source.tif", dir / "target.tif", mode);
        EXPECT_EQ(read_file(dir / "target.tif"), "new");
    }
}

TEST(Files, CopyOntoItselfFailsAndKeepsTheContent) {
    TempDir dir;
    const std::string file = dir / "only copy.tif";
    write_file(file, "the user's image");
    for (CopyMode mode : {CopyMode::content_only, CopyMode::with_times_and_attributes}) {
        EXPECT_THROW(copy_file(file, file, mode), FileSystemError);
        EXPECT_EQ(read_file(file), "the user's image");
    }
}

TEST(Files, CopyOfAMissingSourceRaisesAndCreatesNoTarget) {
    TempDir dir;
    for (CopyMode mode : {CopyMode::content_only, CopyMode::with_times_and_attributes}) {
        try {
            copy_file(dir / "missing.tif", dir / "target.tif", mode);
            ADD_FAILURE() << "no error";
        } catch (const FileSystemError& e) {
            EXPECT_EQ(e.error_number(), ENOENT);
            EXPECT_EQ(e.filename(), dir / "missing.tif");
        }
        EXPECT_FALSE(exists(dir / "target.tif"));
    }
}

#ifndef _WIN32
TEST(Files, CopyWithTimesKeepsThePermissionBitsAndContentOnlyUsesTheDefault) {
    TempDir dir;
    const std::string source = dir / "source.tif";
    write_file(source, "x");
    ASSERT_EQ(::chmod(source.c_str(), 0640), 0);
    copy_file(source, dir / "kept.tif", CopyMode::with_times_and_attributes);
    copy_file(source, dir / "fresh.tif", CopyMode::content_only);
    write_file(dir / "reference", "x");
    struct stat kept {}, fresh {}, reference {};
    ASSERT_EQ(::stat((dir / "kept.tif").c_str(), &kept), 0);
    ASSERT_EQ(::stat((dir / "fresh.tif").c_str(), &fresh), 0);
    ASSERT_EQ(::stat((dir / "reference").c_str(), &reference), 0);
    EXPECT_EQ(kept.st_mode & 07777, 0640u);
    EXPECT_EQ(fresh.st_mode & 07777, reference.st_mode & 07777);
}
#endif

// Forcing a file to the disk changes nothing in it: not its bytes, its time,
// nor a read-only mark (which on Windows denies the write access a flush
// needs). A missing file is an error that names it.
TEST(Files, ForcingToDiskChangesNothingAndNamesAMissingFile) {
    TempDir dir;
    const std::string file = dir / "IMG_1.tif";
    write_file(file, sample_bytes(3000));
    age_by_a_day(file);
#ifdef _WIN32
    ASSERT_TRUE(::SetFileAttributesW(wide(file).c_str(), FILE_ATTRIBUTE_READONLY));
#else
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
#endif
    const FileStatus before = status(file);
    force_file(file);
    force_file_data(file);
    force_folder(dir.path());
    force_folder("");  // the working folder
    const FileStatus after = status(file);
    EXPECT_EQ(read_file(file), sample_bytes(3000));
    EXPECT_EQ(after.mtime_ns, before.mtime_ns);
    EXPECT_EQ(after.attributes, before.attributes);
#ifdef _WIN32
    EXPECT_TRUE(*after.attributes & FILE_ATTRIBUTE_READONLY);
    ::SetFileAttributesW(wide(file).c_str(), FILE_ATTRIBUTE_NORMAL);
#endif
    for (const auto& force : {force_file, force_file_data}) {
        try {
            force(dir / "gone.tif");
            ADD_FAILURE() << "no error for a missing file";
        } catch (const FileSystemError& e) {
            EXPECT_EQ(e.filename(), dir / "gone.tif");
        }
    }
}

TEST(Files, ReplaceGivesTheTargetTheSourcesContentAndTimeAndRemovesTheSourceName) {
    TempDir dir;
    write_file(dir / "IMG_1.tif.Quenwick.bak", "original");
    age_by_a_day(dir / "IMG_1.tif.Quenwick.bak");
    const std::int64_t backup_time = modification_time(dir / "IMG_1.tif.Quenwick.bak");
    write_file(dir / "IMG_1.tif", "changed by the plug-in");

    replace_file(dir / "IMG_1.tif.Quenwick.bak", dir / "IMG_1.tif");
    EXPECT_EQ(read_file(dir / "IMG_1.tif"), "original");
    EXPECT_EQ(modification_time(dir / "IMG_1.tif"), backup_time);
    EXPECT_FALSE(exists(dir / "IMG_1.tif.Quenwick.bak"));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"IMG_1.tif"});

    // Onto a name that does not exist yet it is a rename.
    replace_file(dir / "IMG_1.tif", dir / "IMG_2.tif");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"IMG_2.tif"});
}

TEST(Files, ReplaceWithAMissingSourceNamesTheSourceAndKeepsTheTarget) {
    TempDir dir;
    write_file(dir / "IMG_1.tif", "keep me");
    try {
        replace_file(dir / "gone.bak", dir / "IMG_1.tif");
        ADD_FAILURE() << "no error";
    } catch (const FileSystemError& e) {
        EXPECT_EQ(e.error_number(), ENOENT);
        EXPECT_EQ(e.filename(), dir / "gone.bak");
    }
    EXPECT_EQ(read_file(dir / "IMG_1.tif"), "keep me");
}

TEST(Files, RemoveDeletesAndAMissingFileRaisesFileNotFound) {
    TempDir dir;
    write_file(dir / "a.tif", "x");
    remove_file(dir / "a.tif");
    EXPECT_FALSE(exists(dir / "a.tif"));
    try {
        remove_file(dir / "a.tif");
        ADD_FAILURE() << "no error";
    } catch (const FileSystemError& e) {
        EXPECT_EQ(e.error_number(), ENOENT);
        EXPECT_EQ(e.filename(), dir / "a.tif");
    }
}

TEST(Files, CreateDirectoriesMakesEveryLevelAndAcceptsAnExistingFolder) {
    TempDir dir;
    const std::string deep = join(join(dir / "Quenwick", "logs"), "old");
    create_directories(deep);
    EXPECT_TRUE(is_directory(deep));
    EXPECT_NO_THROW(create_directories(deep));
    EXPECT_NO_THROW(create_directories(deep + kSeparator));

    write_file(dir / "file", "x");
    EXPECT_THROW(create_directories(dir / "file"), FileSystemError);
    EXPECT_THROW(create_directories(join(dir / "file", "below")), FileSystemError);
}

TEST(Files, ListDirectoryGivesEveryEntryWithItsType) {
    TempDir dir;
    EXPECT_TRUE(list_directory(dir.path()).empty());
    write_file(dir / "IMG_1.tif", "x");
    write_file(dir / "IMG_1.json", "{}");
    create_directories(dir / "Lustra");
    std::vector<DirEntry> entries = list_directory(dir.path());
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "IMG_1.json");
    EXPECT_EQ(entries[0].type, FileType::regular);
    EXPECT_EQ(entries[1].name, "IMG_1.tif");
    EXPECT_EQ(entries[2].name, "Lustra");
    EXPECT_EQ(entries[2].type, FileType::directory);
    EXPECT_THROW(list_directory(dir / "missing"), FileSystemError);
}

TEST(Files, ReadAndWriteKeepEveryByte) {
    TempDir dir;
    const std::string bytes = sample_bytes(100'000) + std::string("\r\n\n\r\0\x1a", 6);
    write_file(dir / "data.bin", bytes);
    EXPECT_EQ(read_file(dir / "data.bin"), bytes);
    write_file(dir / "data.bin", "short");
    EXPECT_EQ(read_file(dir / "data.bin"), "short");
    write_file(dir / "empty", "");
    EXPECT_EQ(read_file(dir / "empty"), "");
    EXPECT_THROW(read_file(dir / "missing"), FileSystemError);
}

TEST(Files, WriteFileAtomicReplacesTheFileAndLeavesNothingElse) {
    TempDir dir;
    write_file(dir / "config.ini", "old");
    write_file_atomic(dir / "config.ini", "new content");
    EXPECT_EQ(read_file(dir / "config.ini"), "new content");
    write_file_atomic(dir / "fresh.ini", "x");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"config.ini", "fresh.ini"}));
}

TEST(Files, WriteFileAtomicReplacesAFileGivenByABareName) {
    TempDir dir;
    write_file(dir / "IMG_1.json", "old");
    const fs::path ours = fs::current_path();
    fs::current_path(fs_path(dir.path()));
    try {
        write_file_atomic("IMG_1.json", "new");
        write_file_atomic("fresh.json", "x");
    } catch (...) {
        fs::current_path(ours);
        throw;
    }
    fs::current_path(ours);
    EXPECT_EQ(read_file(dir / "IMG_1.json"), "new");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"IMG_1.json", "fresh.json"}));
}

TEST(Files, WriteFileAtomicThatFailsLeavesNoTemporaryFile) {
    TempDir dir;
    // A folder in the target's place: the temporary file is written, the
    // final step fails.
    create_directories(dir / "config.ini");
    EXPECT_THROW(write_file_atomic(dir / "config.ini", "x"), FileSystemError);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.ini"});
    EXPECT_TRUE(is_directory(dir / "config.ini"));

    // A missing folder: nothing can be created at all.
    EXPECT_THROW(write_file_atomic(join(dir / "missing", "config.ini"), "x"), FileSystemError);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.ini"});
}

// A symbolic link at `link` to `target`; false where none can be made.
bool make_symlink(const std::string& target, const std::string& link) {
#ifdef _WIN32
    // Windows wants no privilege for it in developer mode; Wine says it made
    // one and makes nothing.
    ::CreateSymbolicLinkW(fs_path(link).wstring().c_str(), fs_path(target).wstring().c_str(),
                          SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
#else
    if (::symlink(target.c_str(), link.c_str()) != 0) return false;
#endif
    std::error_code ignored;
    return fs::is_symlink(fs_path(link), ignored);
}

TEST(Files, WriteFileAtomicReplacesTheFileALinkNamesAndKeepsTheLink) {
    TempDir dir;
    create_directories(dir / "photos");
    create_directories(dir / "recipes");
    const std::string target = join(dir / "recipes", "IMG_1.json");
    write_file(target, "old recipe");
    const std::string link = join(dir / "photos", "IMG_1.json");
    const std::string second = join(dir / "photos", "IMG_2.json");
    // Relative, as a user makes them; the second reaches the file through the first.
    if (!make_symlink(join("..", join("recipes", "IMG_1.json")), link) || !make_symlink("IMG_1.json", second))
        GTEST_SKIP() << "no symbolic links here (Wine makes none)";
    for (const std::string& path : {link, second}) {
        SCOPED_TRACE(path);
        write_file_atomic(path, "new recipe from " + file_name(path));
        EXPECT_EQ(read_file(target), "new recipe from " + file_name(path));
        EXPECT_TRUE(fs::is_symlink(fs_path(link)));
        EXPECT_TRUE(fs::is_symlink(fs_path(second)));
        EXPECT_EQ(fs::read_symlink(fs_path(second)), fs_path("IMG_1.json"));
        EXPECT_EQ(names_in(dir / "photos"), (std::vector<std::string>{"IMG_1.json", "IMG_2.json"}));
        EXPECT_EQ(names_in(dir / "recipes"), std::vector<std::string>{"IMG_1.json"});
    }
}

// What the program makes for itself is made new: whatever already has the
// name (a file, a hard link to someone's file, a link, a dangling link) is
// refused with EEXIST and stays as it was, and nothing is written through
// it. Wine makes no symbolic links, so there only files and hard links are
// planted.
TEST(Files, NewFilesAreNeverMadeThroughWhatAlreadyHasTheName) {
    TempDir dir;
    const std::string victim = dir / "victim.txt";
    const std::string source = dir / "source.bin";
    write_file(source, sample_bytes(3000));
    const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> makers = {
        {"create_new_file", [](const std::string& p) { std::fclose(create_new_file(p)); }},
        {"create_new_file_handle", [](const std::string& p) { close_file_handle(create_new_file_handle(p)); }},
        {"write_new_file", [](const std::string& p) { write_new_file(p, "new bytes"); }},
        {"copy_to_new_file, content", [&](const std::string& p) { copy_to_new_file(source, p, CopyMode::content_only); }},
        {"copy_to_new_file, with times",
         [&](const std::string& p) { copy_to_new_file(source, p, CopyMode::with_times_and_attributes); }},
    };
    for (const auto& [what, make] : makers) {
        SCOPED_TRACE(what);
        const std::string fresh = dir / "fresh.out";
        make(fresh);
        EXPECT_TRUE(is_regular_file(fresh));
        remove_file(fresh);

        struct Planted {
            const char* kind;
            std::function<bool(const std::string&)> plant;
        };
        const std::string dangling_target = dir / "made-through-the-link.txt";
        const Planted planted[] = {
            {"a file", [](const std::string& p) { write_file(p, "someone's"); return true; }},
            {"a hard link", [&](const std::string& p) { create_hard_link(victim, p); return true; }},
            {"a link", [&](const std::string& p) { return make_symlink(victim, p); }},
            {"a dangling link", [&](const std::string& p) { return make_symlink(dangling_target, p); }},
        };
        for (const Planted& plant : planted) {
            SCOPED_TRACE(plant.kind);
            write_file(victim, "the victim's bytes");
            const std::string name = dir / "planted.out";
            if (!plant.plant(name)) continue;  // no symbolic links here
            try {
                make(name);
                ADD_FAILURE() << "made over what had the name";
            } catch (const FileSystemError& e) {
                EXPECT_EQ(e.error_number(), EEXIST) << e.what();
            }
            EXPECT_EQ(read_file(victim), "the victim's bytes");
            EXPECT_FALSE(name_taken(dangling_target)) << "a file was made where the link points";
            EXPECT_TRUE(name_taken(name)) << "what was planted is gone";
            fs::remove(fs_path(name));
        }
    }
}

#ifndef _WIN32
// Only a regular file is replaced by an atomic write (the settings file, a
// sidecar): a link to a device node or a FIFO, or one that leads nowhere, is
// refused and left as it is.
TEST(Files, WriteFileAtomicReplacesOnlyARegularFileALinkLeadsTo) {
    TempDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    struct Case {
        const char* what;
        std::string target;
    };
    const Case cases[] = {{"a device node", "/dev/null"}, {"a FIFO", fifo}, {"nothing", dir / "missing.ini"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string link = dir / "config.ini";
        ASSERT_TRUE(make_symlink(c.target, link));
        EXPECT_THROW(write_file_atomic(link, "[settings]\n"), FileSystemError);
        EXPECT_TRUE(fs::is_symlink(fs_path(link)));
        EXPECT_EQ(fs::read_symlink(fs_path(link)), fs_path(c.target));
        EXPECT_FALSE(name_taken(dir / "missing.ini"));
        fs::remove(fs_path(link));
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"fifo"}) << "a temporary file was left";
    }
    struct stat st {};
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "/dev/null was replaced";
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}
#endif

TEST(Files, AtomicWriteLeftoversAreRemovedByTheirExactNameAndOnlyWhenAbandoned) {
    TempDir dir;
    const std::string sidecar = dir / "IMG_1.json";
    write_file(sidecar, "recipe");
    const std::string leftover = dir / ".IMG_1.json.0a1b2c3d4e.tmp";
    const std::string held = dir / ".IMG_1.json.zzzzzzzzzz.tmp";
    const std::vector<std::string> others = {
        ".IMG_1.json.0a1b2c3d4.tmp",   ".IMG_1.json.0a1b2c3d4ef.tmp", ".IMG_1.json.0a1b2c3d4_.tmp",
        "IMG_1.json.0a1b2c3d4e.tmp",   ".IMG_2.json.0a1b2c3d4e.tmp",  ".IMG_1.json.0a1b2c3d4e.tmp.1",
        ".IMG_1.json.0a1b2c3d4e.json", ".IMG_1.jpg.0a1b2c3d4e.tmp",   ".IMG_1.json.0a1b2-3d4e.tmp",
    };
    for (const std::string& name : others) write_file(dir / name, "not ours");
    create_directories(dir / ".IMG_1.json.0123456789.tmp");  // a folder is never a leftover
    write_file(leftover, "half a rec");
    write_file(held, "being written");
    {
        // A write still at work holds its file, as write_file_atomic does:
        // on Windows open, and shared so that its own replace can rename it.
#ifdef _WIN32
        HANDLE h = ::CreateFileW(fs_path(held).wstring().c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
#else
        const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
#endif
        EXPECT_EQ(remove_atomic_write_leftovers(sidecar), std::vector<std::string>{leftover});
#ifdef _WIN32
        ::CloseHandle(h);
#else
        ::close(fd);
#endif
    }
    EXPECT_FALSE(exists(leftover));
    EXPECT_TRUE(exists(held));
    for (const std::string& name : others) EXPECT_TRUE(is_regular_file(dir / name)) << name;
    EXPECT_TRUE(is_directory(dir / ".IMG_1.json.0123456789.tmp"));
    EXPECT_EQ(read_file(sidecar), "recipe");

    // Once its writer is gone it is a leftover too; then nothing is left to find.
    EXPECT_EQ(remove_atomic_write_leftovers(sidecar), std::vector<std::string>{held});
    EXPECT_EQ(remove_atomic_write_leftovers(sidecar), std::vector<std::string>{});
    EXPECT_EQ(remove_atomic_write_leftovers(dir / "missing-folder/IMG_1.json"), std::vector<std::string>{});
}

#ifndef _WIN32
// Runs `body` in a child process as the ordinary user nobody, for whom file
// modes count (root ignores them), and gives its exit code: 0 when what it
// checks held, 100 when the user could not be changed, 101 for an escaped error.
int as_ordinary_user(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
             ::setresuid(65534, 65534, 65534) != 0))
            ::_exit(100);
        int code = 101;
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Files, WriteFileAtomicRefusesWhatTheUserMayNotWriteAndLeavesItAsItIs) {
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);  // the folder is the user's: only the file is read-only
    struct Case {
        const char* name;
        mode_t mode;
        bool own;  // owned by the user rather than by root
        bool refused;
        mode_t mode_after;
    };
    const Case cases[] = {
        {"own-read-only.json", 0444, true, true, 0444},
        {"others-file.json", 0644, false, true, 0644},
        {"own-writable.json", 0640, true, false, 0640},
        // It becomes the user's, without root's set-group bit.
        {"shared-writable.json", 02666, false, false, 0666},
    };
    const bool root = ::geteuid() == 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!root && !c.own) continue;
        const std::string path = dir / c.name;
        write_file(path, "old recipe");
        if (root && c.own) {
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        const int code = as_ordinary_user([&] {
            try {
                write_file_atomic(path, "new recipe");
            } catch (const FileSystemError& e) {
                return e.error_number() == EACCES && e.filename() == path ? 0 : 2;
            }
            return c.refused ? 1 : 0;
        });
        EXPECT_EQ(code, 0);
        EXPECT_EQ(read_file(path), c.refused ? "old recipe" : "new recipe");
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode_after) << "mode kept";
        // Another user's file that we may write becomes ours: only root may
        // give a file away.
        if (root && (c.own || c.refused)) {
            EXPECT_EQ(st.st_uid, c.own ? 65534u : 0u) << "owner kept";
        }
    }
    std::vector<std::string> expected;
    for (const Case& c : cases)
        if (root || c.own) expected.push_back(c.name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir.path()), expected) << "no temporary file left";
}

TEST(Files, WriteFileAtomicKeepsThePermissionBitsAndTheOwnerOfTheFileItReplaces) {
    TempDir dir;
    for (mode_t mode : {0640, 0604, 0666, 0600, 0755}) {
        SCOPED_TRACE(mode);
        const std::string path = dir / "IMG_1.json";
        write_file(path, "old");
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);  // 0604 and 0666 are what a umask of 022 would change
        const bool root = ::geteuid() == 0;
        if (root) {
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }
        write_file_atomic(path, "new");
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        if (root) {
            EXPECT_EQ(std::make_pair(st.st_uid, st.st_gid), std::make_pair(65534u, 65534u));
        }
        EXPECT_EQ(read_file(path), "new");
        remove_file(path);
    }
}

TEST(Files, AWriteKilledMidwayLeavesItsTemporaryFileWhichTheCleanUpFinds) {
    TempDir dir;
    const std::string path = dir / "IMG_1.json";
    write_file(path, "old recipe");
    // The file-size limit kills the writer with SIGXFSZ in the middle of
    // its write, as a power cut or the task manager would.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit no_core{0, 0}, small{4096, 4096};
        ::setrlimit(RLIMIT_CORE, &no_core);
        ::setrlimit(RLIMIT_FSIZE, &small);
        try {
            write_file_atomic(path, std::string(1 << 20, 'x'));
        } catch (...) {
        }
        ::_exit(0);
    }
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGXFSZ) << wait_status;

    const std::vector<std::string> names = names_in(dir.path());
    ASSERT_EQ(names.size(), 2u);
    const std::string leftover = dir / (names[0] == "IMG_1.json" ? names[1] : names[0]);
    EXPECT_EQ(status(leftover).size, 4096u) << "a partial file";
    EXPECT_EQ(read_file(path), "old recipe");
    EXPECT_EQ(remove_atomic_write_leftovers(path), std::vector<std::string>{leftover});
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"IMG_1.json"});
}
#endif

TEST(Files, UniqueTempFilesAreNewEmptyAndInTheTemporaryFolder) {
    TempDir dir;
#ifdef _WIN32
    const char* variable = "TMP";
#else
    const char* variable = "TMPDIR";
#endif
    const std::optional<std::string> saved = get_env(variable);
    set_env(variable, dir.path());
    const std::string a = make_unique_temp_file(".tif");
    const std::string b = make_unique_temp_file(".tif");
    if (saved)
        set_env(variable, *saved);
    else
        unset_env(variable);

    EXPECT_NE(a, b);
    for (const std::string& path : {a, b}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(parent_path(path), dir.path());
        EXPECT_TRUE(path.ends_with(".tif"));
        EXPECT_TRUE(is_regular_file(path));
        EXPECT_EQ(status(path).size, 0u);
    }
}

TEST(Files, OpenFileGivesAStreamOrRaisesWithTheErrorNumber) {
    TempDir dir;
    std::FILE* f = open_file(dir / "log.txt", "wb");
    std::fputs("line\n", f);
    std::fclose(f);
    EXPECT_EQ(read_file(dir / "log.txt"), "line\n");
    try {
        open_file(dir / "missing.txt", "rb");
        ADD_FAILURE() << "no error";
    } catch (const FileSystemError& e) {
        EXPECT_EQ(e.error_number(), ENOENT);
        EXPECT_FALSE(e.windows_error());
        EXPECT_EQ(e.filename(), dir / "missing.txt");
    }
}

TEST(Files, TheOperationHookSeesEachOperationAndWhatItRaisesReachesTheCaller) {
    TempDir dir;
    HookReset reset;
    write_file(dir / "a.tif", "x");
    std::vector<std::tuple<FileOp, std::string, std::string>> seen;
    set_file_op_hook([&](FileOp op, const std::string& source, const std::string& target) {
        seen.emplace_back(op, source, target);
        throw FileSystemError(EACCES, 32u, "held by another program", target);
    });
    struct Case {
        std::function<void()> operation;
        FileOp op;
        std::string source, target;
    } cases[] = {
        {[&] { copy_file(dir / "a.tif", dir / "b.tif", CopyMode::content_only); }, FileOp::copy, dir / "a.tif",
         dir / "b.tif"},
        {[&] { replace_file(dir / "a.tif", dir / "b.tif"); }, FileOp::replace, dir / "a.tif", dir / "b.tif"},
        {[&] { remove_file(dir / "a.tif"); }, FileOp::remove, dir / "a.tif", dir / "a.tif"},
    };
    for (const Case& c : cases) {
        seen.clear();
        try {
            c.operation();
            ADD_FAILURE() << "no error";
        } catch (const FileSystemError& e) {
            EXPECT_EQ(e.windows_error(), 32u);
            EXPECT_EQ(e.filename(), c.target);
        }
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(std::get<0>(seen[0]), c.op);
        EXPECT_EQ(std::get<1>(seen[0]), c.source);
        EXPECT_EQ(std::get<2>(seen[0]), c.target);
        // The operation itself never ran.
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.tif"});
    }

    // A hook that lets the operation through.
    set_file_op_hook([](FileOp, const std::string&, const std::string&) {});
    remove_file(dir / "a.tif");
    EXPECT_FALSE(exists(dir / "a.tif"));
}

TEST(Files, NonAsciiNamesGoThroughEveryOperation) {
    TempDir dir;
    const std::string folder = dir / "Fotografía_日本";
    create_directories(folder);
    const std::string tif = join(folder, "Fotografía_日本.tif");
    write_file(tif, "pixels");
    EXPECT_EQ(status(tif).size, 6u);
    EXPECT_TRUE(is_regular_file(tif));
    EXPECT_EQ(read_file(tif), "pixels");

    const std::string backup = tif + ".Quenwick.bak";
    copy_file(tif, backup, CopyMode::with_times_and_attributes);
    copy_file(tif, join(folder, "Ünïcödé copy.tif"), CopyMode::content_only);
    EXPECT_EQ(names_in(folder),
              (std::vector<std::string>{"Fotografía_日本.tif", "Fotografía_日本.tif.Quenwick.bak", "Ünïcödé copy.tif"}));

    write_file_atomic(join(folder, "Fotografía_日本.json"), "{\"Lustra\": 1}");
    std::FILE* f = open_file(join(folder, "Fotografía_日本.json"), "rb");
    char buffer[32] = {};
    EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, f), 13u);
    std::fclose(f);

    replace_file(backup, tif);
    EXPECT_FALSE(exists(backup));
    remove_file(tif);
    EXPECT_FALSE(exists(tif));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"Fotografía_日本"});
}

TEST(Files, EveryOperationTakesAPathOf300Characters) {
    TempDir dir;
    const std::string folder = folder_of_length(dir.path(), 290);
    create_directories(folder);
    const std::string tif = join(folder, "IMG_1.tif");
    ASSERT_EQ(tif.size(), 300u);
    write_file(tif, "pixels");
    EXPECT_TRUE(is_regular_file(tif));
    EXPECT_TRUE(is_directory(folder));
    EXPECT_EQ(status(tif).size, 6u);
    EXPECT_GT(modification_time(tif), 0);
    EXPECT_EQ(read_file(tif), "pixels");

    const std::string backup = tif + ".Quenwick.bak";
    copy_file(tif, backup, CopyMode::with_times_and_attributes);
    copy_file(tif, tif + ".OrvRun.bak", CopyMode::content_only);
    write_file_atomic(join(folder, "IMG_1.json"), "{}");
    create_hard_link(tif, join(folder, "IMG_1 second name.tif"));
    std::FILE* f = open_file(join(folder, "IMG_1.json"), "rb");
    char buffer[8] = {};
    EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, f), 2u);
    std::fclose(f);
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"IMG_1 second name.tif", "IMG_1.json", "IMG_1.tif",
                                                          "IMG_1.tif.OrvRun.bak", "IMG_1.tif.Quenwick.bak"}));

    replace_file(backup, tif);
    remove_file(tif + ".OrvRun.bak");
    remove_own_file(join(folder, "IMG_1 second name.tif"));
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"IMG_1.json", "IMG_1.tif"}));
    // The same through a relative path, from a working folder near the end.
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(fs_path(dir.path()));
    const std::string relative = tif.substr(dir.path().size() + 1);
    EXPECT_EQ(read_file(relative), "pixels");
    remove_file(relative);
    std::filesystem::current_path(before);
    EXPECT_FALSE(exists(tif));
}

#ifdef _WIN32

std::wstring wide(const std::string& utf8) { return fs_path(utf8).wstring(); }

// A file held the way the host editor holds it: open, sharing nothing.
class HeldFile {
public:
    explicit HeldFile(const std::string& path)
        : handle_(::CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~HeldFile() {
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    }
    bool held() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

bool is_lock_error(const FileSystemError& e) {
    const auto w = e.windows_error();
    return (w && (*w == 5 || *w == 32 || *w == 33)) || e.error_number() == 13;
}

TEST(WindowsFiles, AFileHeldWithoutSharingGivesSharingViolationAndErrorNumber13) {
    TempDir dir;
    const std::string tif = dir / "IMG_1.tif";
    write_file(tif, "pixels");
    HeldFile held(tif);
    ASSERT_TRUE(held.held());

    try {
        remove_file(tif);
        ADD_FAILURE() << "no error";
    } catch (const FileSystemError& e) {
        EXPECT_EQ(e.windows_error(), 32u);
        EXPECT_EQ(e.error_number(), 13);
        EXPECT_EQ(e.filename(), tif);
        EXPECT_FALSE(e.message().empty());
        EXPECT_NE(e.message().back(), '\n');
    }
    try {
        open_file(tif, "rb");
        ADD_FAILURE() << "no error";
    } catch (const FileSystemError& e) {
        EXPECT_EQ(e.error_number(), 13);
        EXPECT_FALSE(e.windows_error());
    }
    for (CopyMode mode : {CopyMode::content_only, CopyMode::with_times_and_attributes}) {
        try {
            copy_file(tif, dir / "IMG_1.tif.Quenwick.bak", mode);
            ADD_FAILURE() << "no error";
        } catch (const FileSystemError& e) {
            EXPECT_TRUE(is_lock_error(e)) << e.what();
            EXPECT_EQ(e.filename(), tif);
        }
    }
    write_file(dir / "new.tif", "new");
    try {
        replace_file(dir / "new.tif", tif);
        ADD_FAILURE() << "no error";
    } catch (const FileSystemError& e) {
        EXPECT_TRUE(is_lock_error(e)) << e.what();
        EXPECT_EQ(e.filename(), tif);
    }
    // Its status can still be read, for the log.
    EXPECT_EQ(status(tif).size, 6u);
}

TEST(WindowsFiles, ReadOnlyAndHiddenAttributesShowInStatusAndSurviveACopyWithAttributes) {
    TempDir dir;
    const std::string tif = dir / "IMG_1.tif";
    write_file(tif, "x");
    ASSERT_TRUE(::SetFileAttributesW(wide(tif).c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    const std::uint32_t attributes = status(tif).attributes.value();
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_HIDDEN);

    copy_file(tif, dir / "kept.tif", CopyMode::with_times_and_attributes);
    copy_file(tif, dir / "fresh.tif", CopyMode::content_only);
    EXPECT_TRUE(status(dir / "kept.tif").attributes.value() & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_FALSE(status(dir / "fresh.tif").attributes.value() & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));

    for (const std::string& path : {tif, dir / "kept.tif"})
        ::SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(WindowsFiles, WriteFileAtomicRefusesTheReadOnlyAttributeAndKeepsTheOthers) {
    TempDir dir;
    const std::string read_only = dir / "read-only.json";
    write_file(read_only, "old recipe");
    ASSERT_TRUE(::SetFileAttributesW(wide(read_only).c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
    try {
        write_file_atomic(read_only, "new recipe");
        ADD_FAILURE() << "no error";
    } catch (const FileSystemError& e) {
        EXPECT_EQ(e.windows_error(), 5u);
        EXPECT_EQ(e.error_number(), EACCES);
        EXPECT_EQ(e.filename(), read_only);
    }
    EXPECT_EQ(read_file(read_only), "old recipe");
    EXPECT_TRUE(status(read_only).attributes.value() & FILE_ATTRIBUTE_READONLY);

    const std::string hidden = dir / "hidden.json";
    write_file(hidden, "old recipe");
    ASSERT_TRUE(::SetFileAttributesW(wide(hidden).c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE |
                                                               FILE_ATTRIBUTE_NOT_CONTENT_INDEXED));
    // As the file system keeps them (Wine keeps no "not content indexed").
    const std::uint32_t kept = status(hidden).attributes.value();
    ASSERT_TRUE(kept & FILE_ATTRIBUTE_HIDDEN);
    write_file_atomic(hidden, "new recipe");
    EXPECT_EQ(read_file(hidden), "new recipe");
    EXPECT_EQ(status(hidden).attributes.value(), kept);

    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"hidden.json", "read-only.json"}));
    for (const std::string& path : {read_only, hidden}) ::SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(WindowsFiles, LongPathsReachWindowsInTheExtendedFormAndShortOnesAsTheyAre) {
    TempDir dir;
    const std::string whole = folder_of_length(dir.path(), 290) + "\\IMG_1.tif";
    EXPECT_EQ(wide_path("C:\\photos\\IMG_1.tif"), L"C:\\photos\\IMG_1.tif");
    EXPECT_EQ(wide_path("IMG_1.tif"), L"IMG_1.tif");
    EXPECT_EQ(wide_path(whole), L"\\\\?\\" + wide(whole));
    std::string slashed = whole;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    EXPECT_EQ(wide_path(slashed), L"\\\\?\\" + wide(whole));
    EXPECT_EQ(wide_path("\\\\?\\" + whole), L"\\\\?\\" + wide(whole));
    // A relative one is made whole against the working folder first.
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(fs_path(dir.path()));
    EXPECT_EQ(wide_path(whole.substr(dir.path().size() + 1)), L"\\\\?\\" + wide(whole));
    std::filesystem::current_path(before);
}

TEST(WindowsFiles, OnlyTheRemovalOfTheProgramsOwnFileClearsTheReadOnlyMark) {
    TempDir dir;
    const std::string bak = dir / "IMG_1.tif.Quenwick.bak";
    write_file(bak, "x");
    ASSERT_TRUE(::SetFileAttributesW(wide(bak).c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
    try {
        remove_file(bak);
        ADD_FAILURE() << "Windows deleted a read-only file";
    } catch (const FileSystemError& e) {
        EXPECT_EQ(e.windows_error(), 5u);
    }
    remove_own_file(bak);
    EXPECT_FALSE(exists(bak));

    // One that stays keeps its mark.
    write_file(bak, "x");
    ASSERT_TRUE(::SetFileAttributesW(wide(bak).c_str(), FILE_ATTRIBUTE_READONLY));
    {
        HeldFile held(bak);
        EXPECT_THROW(remove_own_file(bak), FileSystemError);
    }
    EXPECT_TRUE(status(bak).attributes.value() & FILE_ATTRIBUTE_READONLY);
    ::SetFileAttributesW(wide(bak).c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Wine, like Windows, gives every file on its own drives a short name.
TEST(WindowsFiles, CodePagePathGivesTheShortNameWhereTheLongOneDoesNotFitTheCodePage) {
    auto fits = [](const std::string& path) {
        const std::wstring w = wide(path);
        BOOL used_default = FALSE;
        const int n = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, w.data(), static_cast<int>(w.size()), nullptr,
                                            0, nullptr, &used_default);
        return n > 0 && !used_default;
    };
    if (::GetACP() == CP_UTF8) GTEST_SKIP() << "the code page holds every name";
    TempDir dir;
    const std::string user =
        dir / "Users2\\\xc5\x81ukasz Zo\xc3\xab \xd0\xa4\xd1\x91\xd0\xb4\xd0\xbe\xd1\x80";  // Łukasz Zoë Фёдор
    const std::string exiftool = join(join(user, "Quenwick"), "exiftool.exe");
    create_directories(parent_path(exiftool));
    write_file(exiftool, "MZ");
    ASSERT_FALSE(fits(exiftool));

    const std::optional<std::string> short_form = code_page_path(exiftool);
    ASSERT_TRUE(short_form);
    EXPECT_NE(*short_form, exiftool);
    EXPECT_TRUE(fits(*short_form)) << *short_form;
    EXPECT_TRUE(short_form->ends_with("\\Quenwick\\exiftool.exe")) << "only the parts that need it change";
    EXPECT_EQ(read_file(*short_form), "MZ") << "the same file";

    // A name the code page holds, whether or not the file is there.
    const std::string western = dir / "Niccol\xc3\xb2\\exiftool.exe";
    EXPECT_EQ(code_page_path(western), western);
    // No file to ask for its short name.
    EXPECT_EQ(code_page_path(join(user, "missing.exe")), std::nullopt);
}

#endif

// The random part of every name the program makes beside a photo or in the
// temporary folder: what the name checks that find leftovers expect, and no
// name twice, also from several threads at once.
TEST(RandomName, HasTheLengthAndLettersAskedAndNeverRepeats) {
    const auto only = [](const std::string& name, std::string_view alphabet) {
        return std::all_of(name.begin(), name.end(), [&](char c) { return alphabet.find(c) != std::string_view::npos; });
    };
    EXPECT_EQ(random_name().size(), 10u);
    EXPECT_TRUE(only(random_name(), "0123456789abcdefghijklmnopqrstuvwxyz"));
    EXPECT_EQ(random_name(16, "0123456789abcdef").size(), 16u);
    EXPECT_TRUE(only(random_name(16, "0123456789abcdef"), "0123456789abcdef"));
    EXPECT_EQ(random_name(40, "ab").size(), 40u) << "more than one draw holds";

    std::vector<std::vector<std::string>> made(4);
    std::vector<std::thread> threads;
    for (auto& names : made)
        threads.emplace_back([&names] {
            for (int i = 0; i < 2000; ++i) names.push_back(random_name());
        });
    for (std::thread& t : threads) t.join();
    std::vector<std::string> all;
    for (const auto& names : made) all.insert(all.end(), names.begin(), names.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

}  // namespace
}  // namespace quenwick::platform
