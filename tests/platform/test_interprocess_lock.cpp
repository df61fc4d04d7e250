// The lock that runs take in turn around a shared file's update: one holder
// at a time, a waiter that gives up after its patience, the file kept in
// place for every later holder, and a file that cannot be opened reported.
// Several processes at once are tested through the log that uses it.
#include "platform/interprocess_lock.h"
#include "platform/platform.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace quenwick::platform {
namespace {

using test::TempDir;
using namespace std::chrono_literals;

TEST(InterProcessLock, OneHolderAtATimeAndAWaiterGetsItWhenLetGo) {
    TempDir dir;
    const std::string path = dir / "Quenwick.log.lock";
    InterProcessLock first(path);
    InterProcessLock second(path);
    ASSERT_TRUE(first.lock(0ms));
    EXPECT_FALSE(second.lock(50ms)) << "taken while the first holds it";

    std::thread let_go([&] {
        std::this_thread::sleep_for(20ms);
        first.unlock();
    });
    EXPECT_TRUE(second.lock(1min)) << "waits for the holder";
    let_go.join();
    EXPECT_FALSE(first.lock(0ms));
    second.unlock();
    second.unlock();  // a second unlock does nothing
    EXPECT_TRUE(first.lock(0ms));
    EXPECT_TRUE(is_regular_file(path)) << "the lock file stays for the next holder";
}

TEST(InterProcessLock, ALockFileThatCannotBeOpenedIsAFileSystemErrorNamingIt) {
    TempDir dir;
    const std::string path = join(dir / "no such folder", "Quenwick.log.lock");
    try {
        InterProcessLock lock(path);
        ADD_FAILURE() << "no error";
    } catch (const FileSystemError& e) {
        EXPECT_EQ(e.filename(), path);
    }
}

}  // namespace
}  // namespace quenwick::platform
