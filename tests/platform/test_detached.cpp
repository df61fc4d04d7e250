// Programs started and left running (the log opener's Notepad): found on
// the PATH, not waited for, and never left behind as a zombie. A test
// program of its own, so that no other test's children are counted.
#include "platform/platform.h"
#include "scratch.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#ifdef _WIN32
#include "platform/wide_text.h"

#include <windows.h>
#else
#include <unistd.h>
#endif

namespace quenwick::platform {
namespace {

using test::TempDir;
using test::wait_until;
using namespace std::chrono_literals;

#ifndef _WIN32
// Children of this process that have ended and were never waited for.
int zombie_children() {
    int count = 0;
    for (const DirEntry& e : list_directory("/proc")) {
        if (e.name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat;
        try {
            stat = read_file("/proc/" + e.name + "/stat");
        } catch (const FileSystemError&) {
            continue;  // ended meanwhile
        }
        // "pid (name) state ppid ...": the name may hold blanks and parentheses.
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 > stat.size()) continue;
        const char state = stat[close + 2];
        const long ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
        if (ppid == ::getpid() && state == 'Z') ++count;
    }
    return count;
}
#endif

TEST(Detached, AProgramNamedWithoutFolderIsFoundOnThePathAndNotWaitedFor) {
    TempDir dir;
    const std::string marker = dir / "started.txt";
#ifdef _WIN32
    start_detached({"cmd", "/c", "echo started>" + marker});
#else
    // The program does its work only once the test lets it (or after a
    // minute, so that a start that waited for it fails rather than hangs):
    // back before then, the start did not wait.
    const std::string go = dir / "go";
    start_detached({"sh", "-c", "for i in $(seq 6000); do [ -e \"$1\" ] && break; sleep 0.01; done; "
                                "echo started > \"$0\"",
                    marker, go});
    EXPECT_FALSE(exists(marker));
    write_file(go, "");
#endif
    EXPECT_TRUE(wait_until([&] { return exists(marker) && status(marker).size > 0; }, 30s));
#ifndef _WIN32
    EXPECT_TRUE(wait_until([] { return zombie_children() == 0; }, 10s)) << "an ended child was never reaped";
#endif
}

TEST(Detached, AProgramThatCannotBeFoundRaisesFileNotFoundWithItsName) {
    try {
        start_detached({"quenwick-no-such-program", "x.log"});
        FAIL() << "no error";
    } catch (const FileSystemError& e) {
        EXPECT_EQ(e.error_number(), ENOENT);
        EXPECT_EQ(e.filename(), "quenwick-no-such-program");
    }
}

TEST(Detached, AProgramGivenByAPathWithBlanksStarts) {
    TempDir dir;
    const std::string folder = dir / "Program Files Ünï";
    create_directories(folder);
    const std::string program = join(folder, file_name(test::probe_child_path()));
    copy_file(test::probe_child_path(), program, CopyMode::with_times_and_attributes);
    const std::string output = dir / "arguments.txt";
    ASSERT_NO_THROW(start_detached({program, "--to", output, "--args", "a b", ""}));
    EXPECT_TRUE(wait_until([&] { return test::read_file_or_empty(output) == "[a b]\n[]\n"; }, 30s))
        << test::read_file_or_empty(output);
    // It has ended once its file can go (Windows keeps a running program's
    // file; elsewhere nothing holds the folder), and only then the folder.
    EXPECT_TRUE(wait_until(
        [&] {
            try {
                remove_file(program);
                return true;
            } catch (const FileSystemError&) {
                return false;
            }
        },
        30s));
}

#ifdef _WIN32
// A file type of this test's own, registered as an installer registers one,
// and gone again at the end. Under HKEY_CLASSES_ROOT: Wine's shell does not
// see a type registered among the user's own classes.
class RegisteredType {
public:
    explicit RegisteredType(const std::string& command)
        : extension_(L".qw" + wide(random_name(8))), progid_(L"Quenwick.Test" + extension_) {
        set(extension_, progid_);
        set(progid_ + L"\\shell\\open\\command", wide(command));
    }
    ~RegisteredType() {
        ::RegDeleteTreeW(HKEY_CLASSES_ROOT, extension_.c_str());
        ::RegDeleteTreeW(HKEY_CLASSES_ROOT, progid_.c_str());
    }
    std::string extension() const { return utf8(extension_); }

private:
    static void set(const std::wstring& key, const std::wstring& value) {
        const DWORD bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
        ASSERT_EQ(::RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, value.c_str(), bytes),
                  ERROR_SUCCESS);
    }
    std::wstring extension_;
    std::wstring progid_;
};

TEST(Detached, AFileOpensInTheApplicationOfItsTypeWhichGetsItsPathAlone) {
    TempDir dir;
    const std::string output = dir / "opened.txt";
    RegisteredType type("\"" + test::probe_child_path() + "\" --to \"" + output + "\" --args \"%1\"");
    const std::string folder = dir / "Guida Ünï";
    create_directories(folder);
    const std::string page = join(folder, "Quenwick_Help" + type.extension());
    write_file(page, "<!doctype html>");
    ASSERT_TRUE(open_with_default_app(page));
    EXPECT_TRUE(wait_until([&] { return test::read_file_or_empty(output) == "[" + page + "]\n"; }, 30s))
        << test::read_file_or_empty(output);

    // A type with no application: nothing opens, and the caller learns it.
    const std::string unknown = join(folder, "notes.qwnone" + random_name(6));
    write_file(unknown, "x");
    EXPECT_FALSE(open_with_default_app(unknown));
}
#endif

}  // namespace
}  // namespace quenwick::platform
