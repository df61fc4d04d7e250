// Programs started and left running (the log opener's Notepad): found on
// the PATH, not waited for, and never left behind as a zombie. A test
// program of its own, so that no other test's children are counted.
#include "platform/platform.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace quenwick::platform {
namespace {

using test::TempDir;
using namespace std::chrono_literals;

bool wait_for(const std::function<bool()>& condition, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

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
    start_detached({"sh", "-c", "sleep 1; echo started > \"$0\"", marker});
    // Back before the program has done its work.
    EXPECT_FALSE(exists(marker));
#endif
    EXPECT_TRUE(wait_for([&] { return exists(marker) && status(marker).size > 0; }, 30s));
#ifndef _WIN32
    EXPECT_TRUE(wait_for([] { return zombie_children() == 0; }, 10s)) << "an ended child was never reaped";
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
    EXPECT_NO_THROW(start_detached({program, "--sleep", "0.1", "--args", "a b", ""}));
    // Let it end before its folder goes.
    std::this_thread::sleep_for(1s);
}

}  // namespace
}  // namespace quenwick::platform
