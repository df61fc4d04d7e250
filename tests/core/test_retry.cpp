// The locked-file retry: which errors count as a held file, how many times
// and with which log lines an operation is tried again, and the quiet
// removal used for clean-up. The pause is recorded instead of slept, except
// where a real held file on Windows is released during a pause.
#include "core/retry.h"

#include "core/log.h"
#include "support/data_folder_test.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

namespace quenwick::core {
namespace {

using platform::FileSystemError;
using test::EnvGuard;
using test::log_lines_without_time;
using test::TempDir;

FileSystemError lock_error(std::string name = "IMG_1.tif") {
    return FileSystemError(13, 32, "The process cannot access the file because it is being used by another process",
                           std::move(name));
}
FileSystemError not_found_error() { return FileSystemError(2, 2, "The system cannot find the file specified", "IMG_1.tif"); }

class RetryTest : public test::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        set_retry_pause([this](std::chrono::milliseconds pause) { pauses_.push_back(pause); });
    }
    void TearDown() override {
        set_retry_pause({});
        platform::set_file_op_hook({});
        LoggedTest::TearDown();
    }
    std::chrono::milliseconds paused() const {
        std::chrono::milliseconds total{0};
        for (auto p : pauses_) total += p;
        return total;
    }

    std::vector<std::chrono::milliseconds> pauses_;
};

TEST(IsLockError, AccessSharingAndLockViolationsOrErrno13Only) {
    const struct {
        std::optional<int> error_number;
        std::optional<std::uint32_t> windows_error;
        bool lock;
    } cases[] = {
        {13, 5, true},           {13, 32, true},          {13, 33, true},
        {std::nullopt, 32, true}, {13, std::nullopt, true}, {13, 19, true},  // write-protected medium
        {2, 2, false},           {std::nullopt, 19, false}, {17, 183, false},
        {std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "errno=" << c.error_number.value_or(-1)
                                        << " winerror=" << c.windows_error.value_or(0));
        EXPECT_EQ(_is_lock_error(FileSystemError(c.error_number, c.windows_error, "x", std::nullopt)), c.lock);
    }
    EXPECT_FALSE(_is_lock_error(std::runtime_error("permission denied")));
    EXPECT_FALSE(_is_lock_error(platform::Error("ExifToolExitError", "exit code 13")));
}

TEST_F(RetryTest, SuccessAtOnceLeavesNoTrace) {
    int calls = 0;
    retry_on_lock([&] { ++calls; }, "TIFF deletion");
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(pauses_.empty());
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(RetryTest, TwoLocksThenSuccessWarnsTwicePausesOneSecondAndReportsTheAttempt) {
    int calls = 0;
    retry_on_lock(
        [&] {
            if (++calls <= 2) throw lock_error();
        },
        "TIFF deletion");
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(paused(), std::chrono::milliseconds(1000));
    EXPECT_EQ(pauses_.size(), 2u);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                           "[WARNING] TIFF deletion locked (winerror=32), retry 1/12 in 0.5s",
                           "[WARNING] TIFF deletion locked (winerror=32), retry 2/12 in 0.5s",
                           "[INFO] TIFF deletion succeeded on attempt 3/12",
                       }));
}

TEST_F(RetryTest, AlwaysLockedGivesUpAfterTwelveAttemptsWithTheLastError) {
    int calls = 0;
    try {
        retry_on_lock([&] { throw lock_error("attempt " + std::to_string(++calls)); }, "original restore");
        FAIL() << "no error given back";
    } catch (const FileSystemError& e) {
        EXPECT_EQ(e.filename(), "attempt 12");
    }
    EXPECT_EQ(calls, 12);
    EXPECT_EQ(pauses_.size(), 12u);
    EXPECT_EQ(paused(), std::chrono::milliseconds(6000));
    std::vector<std::string> expected;
    for (int i = 1; i <= 12; ++i)
        expected.push_back("[WARNING] original restore locked (winerror=32), retry " + std::to_string(i) + "/12 in 0.5s");
    expected.push_back("[ERROR] original restore still locked after 12 attempts (6.0s)");
    EXPECT_EQ(log_lines(), expected);
}

TEST_F(RetryTest, OtherErrorsAreGivenBackAtOnceWithoutLogOrPause) {
    int calls = 0;
    EXPECT_THROW(retry_on_lock([&] { ++calls, throw not_found_error(); }, "TIFF deletion"), FileSystemError);
    EXPECT_THROW(retry_on_lock([&] { ++calls, throw std::runtime_error("boom"); }, "TIFF deletion"),
                 std::runtime_error);
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(pauses_.empty());
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(RetryTest, LockThenNotFoundWarnsOnceAndGivesBackTheSecondError) {
    int calls = 0;
    try {
        retry_on_lock(
            [&] {
                if (++calls == 1) throw lock_error();
                throw not_found_error();
            },
            "original backup");
        FAIL() << "no error given back";
    } catch (const FileSystemError& e) {
        EXPECT_EQ(e.windows_error(), 2u);
    }
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(pauses_.size(), 1u);
    EXPECT_EQ(log_lines(), std::vector<std::string>{"[WARNING] original backup locked (winerror=32), retry 1/12 in 0.5s"});
}

TEST_F(RetryTest, Errno13WithoutWindowsCodeIsRetriedAndShowsNone) {
    int calls = 0;
    retry_on_lock(
        [&] {
            if (++calls == 1) throw platform::errno_error(13, "IMG_1.tif");
        },
        "TIFF replace");
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"[WARNING] TIFF replace locked (winerror=None), retry 1/12 in 0.5s",
                                                 "[INFO] TIFF replace succeeded on attempt 2/12"}));
}

TEST_F(RetryTest, RemoveQuietWaitsOutAHolderAndSwallowsEveryFileSystemError) {
    _remove_quiet(std::nullopt);
    _remove_quiet("");
    _remove_quiet(tmp_ / "missing.bak");
    EXPECT_TRUE(log_lines().empty()) << "nothing to remove is no failure";

    const std::string file = tmp_ / "IMG_1.tif.OrvRun.bak";
    platform::write_file(file, "x");
    int removals = 0;
    platform::set_file_op_hook([&](platform::FileOp op, const std::string& path, const std::string&) {
        if (op == platform::FileOp::remove && path == file && ++removals <= 2) throw lock_error(path);
    });
    _remove_quiet(file);
    EXPECT_FALSE(platform::exists(file));
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "[WARNING] removal of IMG_1.tif.OrvRun.bak locked (winerror=32), retry 1/12 in 0.5s",
                               "[WARNING] removal of IMG_1.tif.OrvRun.bak locked (winerror=32), retry 2/12 in 0.5s",
                               "[INFO] removal of IMG_1.tif.OrvRun.bak succeeded on attempt 3/12",
                           }));
    EXPECT_TRUE(retry_leftover_removals().empty());

    // Refused for another reason: said at once, without a pause.
    platform::write_file(file, "x");
    pauses_.clear();
    platform::set_file_op_hook([&](platform::FileOp op, const std::string& path, const std::string&) {
        if (op == platform::FileOp::remove && path == file) throw platform::errno_error(EROFS, path);
    });
    _remove_quiet(file);
    EXPECT_TRUE(pauses_.empty());
    EXPECT_TRUE(platform::exists(file));
    EXPECT_TRUE(log_has("[WARNING] Could not remove " + file + ": " + std::strerror(EROFS)));
}

// A file held through every attempt is named and tried again at the end of
// the run; what stays even then is named once more and forgotten.
TEST_F(RetryTest, RemovalsThatFailedAreTriedAgainAtTheEndOfTheRun) {
    const std::string freed = tmp_ / "IMG_1.tif.Quenwick.bak";
    const std::string kept = tmp_ / "IMG_1.tif.OrvRun.tmp";
    platform::write_file(freed, "x");
    platform::write_file(kept, "x");
    bool holding_freed = true;
    platform::set_file_op_hook([&](platform::FileOp op, const std::string& path, const std::string&) {
        if (op == platform::FileOp::remove && (path == kept || (path == freed && holding_freed)))
            throw lock_error(path);
    });
    _remove_quiet(freed);
    _remove_quiet(kept);
    _remove_quiet(kept);  // named once only
    EXPECT_EQ(log_count("still locked after 12 attempts (6.0s)"), 3);
    EXPECT_TRUE(log_has("[WARNING] Could not remove " + freed + ": "));
    EXPECT_TRUE(platform::exists(freed));

    holding_freed = false;
    pauses_.clear();
    EXPECT_EQ(retry_leftover_removals(), std::vector<std::string>{kept});
    EXPECT_FALSE(platform::exists(freed));
    EXPECT_TRUE(platform::exists(kept));
    EXPECT_EQ(pauses_.size(), 12u) << "the file still held waited out one more retry";
    EXPECT_TRUE(log_has("[INFO] Removed " + freed + " at the end of the run"));
    EXPECT_TRUE(log_has("[WARNING] Could not remove " + kept + " by the end of the run (" + lock_error().message() +
                        "): it is left for the next run"));
    EXPECT_TRUE(retry_leftover_removals().empty()) << "forgotten once named";
}

TEST(RetryPause, DefaultPauseReallySleepsHalfASecond) {
    set_retry_pause({});
    int calls = 0;
    const auto start = std::chrono::steady_clock::now();
    retry_on_lock(
        [&] {
            if (++calls == 1) throw lock_error();
        },
        "TIFF deletion");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

#ifdef _WIN32
// A file opened without sharing, the way another program holds it, is
// released during the second pause: the deletion then succeeds.
TEST_F(RetryTest, FileReallyHeldOnWindowsIsRetriedAsALock) {
    const std::string file = tmp_ / "held.tif";
    platform::write_file(file, "pixels");
    const std::wstring wide = test::fs_path(file).wstring();
    HANDLE held = CreateFileW(wide.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    set_retry_pause([&](std::chrono::milliseconds pause) {
        pauses_.push_back(pause);
        if (pauses_.size() == 2 && held != INVALID_HANDLE_VALUE) {
            CloseHandle(held);
            held = INVALID_HANDLE_VALUE;
        }
    });
    retry_on_lock([&] { platform::remove_file(file); }, "TIFF deletion");
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    EXPECT_FALSE(platform::exists(file));
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                           "[WARNING] TIFF deletion locked (winerror=32), retry 1/12 in 0.5s",
                           "[WARNING] TIFF deletion locked (winerror=32), retry 2/12 in 0.5s",
                           "[INFO] TIFF deletion succeeded on attempt 3/12",
                       }));
}

// A backup copied with the photo's read-only mark: Windows will not delete
// it as it is. The clean-up takes it all the same, and names one it cannot.
TEST_F(RetryTest, RemoveQuietTakesAReadOnlyFileAndNamesOneHeldByAnotherProgram) {
    const std::string file = tmp_ / "IMG_1.tif.Quenwick.bak";
    platform::write_file(file, "pixels");
    const std::wstring wide = test::fs_path(file).wstring();
    ASSERT_TRUE(SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_READONLY));
    _remove_quiet(file);
    EXPECT_FALSE(platform::exists(file));
    EXPECT_TRUE(log_lines().empty());

    platform::write_file(file, "pixels");
    ASSERT_TRUE(SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_READONLY));
    HANDLE held = CreateFileW(wide.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    _remove_quiet(file);
    EXPECT_TRUE(platform::exists(file));
    EXPECT_TRUE(GetFileAttributesW(wide.c_str()) & FILE_ATTRIBUTE_READONLY) << "what stays keeps its mark";
    EXPECT_EQ(log_count("locked (winerror=32), retry "), 12);
    const std::vector<std::string> lines = log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("[WARNING] Could not remove " + file + ": ")) << lines.back();
    CloseHandle(held);
    EXPECT_TRUE(retry_leftover_removals().empty()) << "let go of by the end of the run";
    EXPECT_FALSE(platform::exists(file));
}
#endif

}  // namespace
}  // namespace quenwick::core
