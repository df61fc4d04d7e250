// Environment variables, the program's own path, the home and temporary
// folders and the local time.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <ctime>

namespace quenwick::platform {
namespace {

class RestoredVariable {
public:
    explicit RestoredVariable(std::string name) : name_(std::move(name)), saved_(get_env(name_)) {}
    ~RestoredVariable() {
        if (saved_)
            set_env(name_, *saved_);
        else
            unset_env(name_);
    }

private:
    std::string name_;
    std::optional<std::string> saved_;
};

TEST(Environment, VariablesAreSetReadAndUnsetInUtf8) {
    RestoredVariable restore("LOCALAPPDATA");
    for (const std::string value : {"C:\\Users\\me\\AppData\\Local", "/home/ünï/日本 folder", "a=b"}) {
        SCOPED_TRACE(value);
        set_env("LOCALAPPDATA", value);
        EXPECT_EQ(get_env("LOCALAPPDATA"), value);
    }
    unset_env("LOCALAPPDATA");
    EXPECT_EQ(get_env("LOCALAPPDATA"), std::nullopt);
    EXPECT_NO_THROW(unset_env("LOCALAPPDATA"));
    EXPECT_EQ(get_env("QUENWICK_SURELY_NEVER_SET"), std::nullopt);
}

TEST(Environment, ANameThatCannotBeAVariableIsRefused) {
    EXPECT_THROW(set_env("A=B", "x"), FileSystemError);
    EXPECT_THROW(set_env("", "x"), FileSystemError);
}

TEST(Environment, HomeFolderComesFromTheVariableOrTheUserAccount) {
#ifdef _WIN32
    const char* variable = "USERPROFILE";
#else
    const char* variable = "HOME";
#endif
    RestoredVariable restore(variable);
    set_env(variable, "/somewhere/Jürgen");
    EXPECT_EQ(home_dir(), "/somewhere/Jürgen");
    // Without the variable the system's record of the user still answers.
    unset_env(variable);
    const std::optional<std::string> fallback = home_dir();
    ASSERT_TRUE(fallback);
    EXPECT_TRUE(is_directory(*fallback)) << *fallback;
}

TEST(Environment, ExecutablePathIsThisTestProgram) {
    const std::string path = executable_path();
    EXPECT_TRUE(is_regular_file(path)) << path;
    EXPECT_NE(file_name(path).find("platform_test_environment"), std::string::npos) << path;
    EXPECT_TRUE(is_directory(parent_path(path))) << path;
}

TEST(Environment, TemporaryFolderExists) { EXPECT_TRUE(is_directory(temp_dir())) << temp_dir(); }

TEST(Environment, LocalTimeHasPlausibleFieldsAndAgreesWithTheCLibrary) {
    const std::time_t before = std::time(nullptr);
    const LocalTime now = now_local();
    const std::time_t after = std::time(nullptr);
    EXPECT_GE(now.month, 1);
    EXPECT_LE(now.month, 12);
    EXPECT_GE(now.day, 1);
    EXPECT_LE(now.day, 31);
    EXPECT_GE(now.hour, 0);
    EXPECT_LE(now.hour, 23);
    EXPECT_GE(now.minute, 0);
    EXPECT_LE(now.minute, 59);
    EXPECT_GE(now.second, 0);
    EXPECT_LE(now.second, 60);
    EXPECT_GE(now.millisecond, 0);
    EXPECT_LE(now.millisecond, 999);
    // Local, not universal time: the C library's local time of the same
    // moment, to the second. std::time may read a coarser clock than the
    // one under test (glibc's reads the kernel's tick), so either may be a
    // tick ahead of the other: a second either side of the bracket counts.
    bool same_second = false;
    std::tm local{};
    for (std::time_t t = before - 1; t <= after + 1 && !same_second; ++t) {
#ifdef _WIN32
        localtime_s(&local, &t);
#else
        localtime_r(&t, &local);
#endif
        same_second = now.hour == local.tm_hour && now.minute == local.tm_min && now.second == local.tm_sec;
    }
    EXPECT_TRUE(same_second) << now.hour << ":" << now.minute << ":" << now.second;
    EXPECT_EQ(now.year, local.tm_year + 1900);
}

}  // namespace
}  // namespace quenwick::platform
