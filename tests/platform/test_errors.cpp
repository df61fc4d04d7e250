// The error types and the three ways the program shows an error.
#include "platform/error.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <new>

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

}  // namespace
}  // namespace quenwick::platform
