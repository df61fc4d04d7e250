// The error types and the three ways the program shows an error.
#include "platform/common.h"
#include "platform/error.h"
#include "platform/platform.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include "platform/wide_text.h"

#include <windows.h>
#endif

namespace quenwick::platform {
namespace {

class WidgetTrouble : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

TEST(Errors, FileSystemErrorTextNamesTheFileWhenKnown) {
    const FileSystemError with_file(13, 32u, "The file is in use", "C:\\photos\\IMG_1.tif");
    EXPECT_STREQ(with_file.what(), "The file is in use: 'C:\\photos\\IMG_1.tif'");
    EXPECT_EQ(with_file.kind(), "FileSystemError");
    EXPECT_EQ(with_file.message(), "The file is in use");
    EXPECT_EQ(with_file.filename(), "C:\\photos\\IMG_1.tif");
    EXPECT_EQ(with_file.error_number(), 13);
    EXPECT_EQ(with_file.windows_error(), 32u);

    const FileSystemError without_file(std::nullopt, std::nullopt, "The pipe broke", std::nullopt);
    EXPECT_STREQ(without_file.what(), "The pipe broke");
    EXPECT_FALSE(without_file.error_number());
    EXPECT_FALSE(without_file.windows_error());
}

TEST(Errors, ErrnoErrorCarriesTheCLibrarysTextAndNoWindowsCode) {
    const FileSystemError e = errno_error(ENOENT, "/photos/missing.tif");
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_FALSE(e.windows_error());
    EXPECT_EQ(e.message(), std::strerror(ENOENT));
    EXPECT_EQ(std::string(e.what()), std::string(std::strerror(ENOENT)) + ": '/photos/missing.tif'");
}

TEST(Errors, KindIsTheErrorsOwnOrAReadableTypeName) {
    struct Case {
        const std::exception& error;
        std::string kind;
    };
    const Error own("TiffError", "bad page");
    const std::bad_alloc no_memory;
    const std::runtime_error runtime("x");
    const WidgetTrouble foreign("y");
    const Case cases[] = {
        {own, "TiffError"},
        {no_memory, "std::bad_alloc"},
        {runtime, "std::runtime_error"},
        {foreign, "quenwick::platform::(anonymous namespace)::WidgetTrouble"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(kind_of(c.error), c.kind);
    }
    EXPECT_EQ(kind_and_text(own), "TiffError: bad page");
    EXPECT_EQ(kind_and_text(errno_error(EACCES, "a.tif")),
              std::string("FileSystemError: ") + std::strerror(EACCES) + ": 'a.tif'");
}

void raise_where_it_happens() { throw Error("ExifToolExitError", "exit code 1"); }

TEST(Errors, TraceNamesKindTextAndThePlaceWhereTheErrorWasRaised) {
    try {
        raise_where_it_happens();
        FAIL() << "nothing raised";
    } catch (const Error& e) {
        const std::string trace = trace_of(e);
        EXPECT_NE(trace.find("ExifToolExitError: exit code 1"), std::string::npos) << trace;
        EXPECT_NE(trace.find("raised in"), std::string::npos) << trace;
        EXPECT_NE(trace.find("raise_where_it_happens"), std::string::npos) << trace;
        // The place is named from the source tree, never by the build machine's folders.
        EXPECT_NE(trace.find(" at tests/platform/test_errors.cpp:" + std::to_string(e.where().line())),
                  std::string::npos)
            << trace;
    }
}

TEST(Errors, TraceOfAPlatformFailureNamesItsSourceFileRelativeToTheTree) {
    try {
        (void)read_file(join(temp_dir(), "quenwick-no-such-file-here.tif"));
        FAIL() << "nothing raised";
    } catch (const Error& e) {
        const std::string file = e.where().file_name();
        EXPECT_EQ(file.rfind("src/platform/", 0), 0u) << file;
        EXPECT_NE(trace_of(e).find(" at " + file + ":"), std::string::npos) << trace_of(e);
    }
}

TEST(Errors, TraceOfAForeignErrorHasNoPlaceButKeepsANestedCause) {
    EXPECT_EQ(trace_of(std::runtime_error("plain")), "std::runtime_error: plain\n");
    try {
        try {
            throw errno_error(ENOSPC, "out.jpg");
        } catch (...) {
            std::throw_with_nested(std::runtime_error("export failed"));
        }
    } catch (const std::exception& e) {
        const std::string trace = trace_of(e);
        // The outer error appears exactly once: present, and not repeated.
        const std::size_t outer = trace.find("export failed");
        EXPECT_NE(outer, std::string::npos) << trace;
        EXPECT_EQ(trace.rfind("export failed"), outer) << trace;
        EXPECT_NE(trace.find("caused by: FileSystemError: "), std::string::npos) << trace;
        EXPECT_NE(trace.find("out.jpg"), std::string::npos) << trace;
    }
}

TEST(Errors, SystemMessageInsertsTakeTheFilesNameOrGo) {
    struct Case {
        std::string text;
        std::optional<std::string> file;
        std::string filled;
    };
    const Case cases[] = {
        {"%1 is not a valid Win32 application.", join("Orv", "Orv 7 Tinta Prismo.exe"),
         "Orv 7 Tinta Prismo.exe is not a valid Win32 application."},
        {"Bad EXE format for %1.", join("Tools", "exiftool.exe"), "Bad EXE format for exiftool.exe."},
        {"Cannot run %1!s! in %2.", join("opt", "x.exe"), "Cannot run x.exe in x.exe."},
        {"%1 is not a valid Win32 application.", std::nullopt, "is not a valid Win32 application."},
        {"Bad EXE format for %1.", std::nullopt, "Bad EXE format for."},
        {"Access is denied.", "C:\\a.tif", "Access is denied."},
        {"100% sure, %0 and % alone stay", std::nullopt, "100% sure, %0 and % alone stay"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(detail::fill_inserts(c.text, c.file), c.filled);
    }
}

#ifdef _WIN32
// The errors Windows reports for what the program does, as the user reads
// them: none keeps a placeholder of Windows' message table.
TEST(Errors, WindowsErrorsTheProgramMeetsLeaveNoPlaceholderInTheirText) {
    test::TempDir dir;
    const std::string not_a_program = dir / "Orv 7 Tinta Prismo.exe";
    write_file(not_a_program, "This is a text file, not a program.\r\n");
    const std::string held = dir / "IMG_1.tif";
    write_file(held, "II*");
    const HANDLE hold = ::CreateFileW(wide(held).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(hold, INVALID_HANDLE_VALUE);

    struct Case {
        std::string what;
        unsigned long code;
        std::function<void()> act;
    };
    const std::vector<Case> cases = {
        {"a plug-in that is not a program", ERROR_BAD_EXE_FORMAT, [&] { run_and_wait({not_a_program, held}); }},
        {"ExifTool that is not a program", ERROR_BAD_EXE_FORMAT,
         [&] { run_captured({not_a_program, "-ver"}, std::chrono::seconds(30)); }},
        {"a missing file", ERROR_FILE_NOT_FOUND, [&] { (void)read_file(dir / "absent.tif"); }},
        {"a missing folder", ERROR_PATH_NOT_FOUND, [&] { (void)read_file(join(dir / "absent", "a.tif")); }},
        {"a folder in the file's place", ERROR_ACCESS_DENIED, [&] { write_file(dir.path(), "x"); }},
        {"a held file", ERROR_SHARING_VIOLATION, [&] { remove_file(held); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.act();
            ADD_FAILURE() << "no error";
        } catch (const FileSystemError& e) {
            EXPECT_EQ(e.windows_error(), c.code) << e.what();
            EXPECT_EQ(e.message().find('%'), std::string::npos) << e.message();
            EXPECT_FALSE(e.message().empty());
            if (c.code == ERROR_BAD_EXE_FORMAT)
                EXPECT_NE(e.message().find("Orv 7 Tinta Prismo.exe"), std::string::npos) << e.message();
        }
    }
    ::CloseHandle(hold);
}
#endif

}  // namespace
}  // namespace quenwick::platform
