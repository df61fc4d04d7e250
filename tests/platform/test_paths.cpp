// Path arithmetic, the clean-up of picked paths and the Windows command line: pure functions, checked
// against tables of cases on every system.
#include "platform/platform.h"

#include <gtest/gtest.h>

namespace quenwick::platform {
namespace {

TEST(Paths, JoinPutsExactlyOneSeparatorBetweenTheParts) {
    const std::string s(1, kSeparator);
    struct Case {
        std::string a, b, joined;
    } cases[] = {
        {"folder", "file.tif", "folder" + s + "file.tif"},
        {"folder/", "file.tif", "folder/file.tif"},
        {"folder", "/file.tif", "folder/file.tif"},
        {"folder/", "/file.tif", "folder/file.tif"},
        {"", "file.tif", "file.tif"},
        {"folder", "", "folder"},
        {"/", "tmp", "/tmp"},
#ifdef _WIN32
        {"C:\\Users", "me", "C:\\Users\\me"},
        {"C:\\", "x", "C:\\x"},
        {"C:\\Users\\", "me", "C:\\Users\\me"},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("join('" + c.a + "', '" + c.b + "')");
        EXPECT_EQ(join(c.a, c.b), c.joined);
    }
}

TEST(Paths, ParentPathAndFileNameSplitAtTheLastSeparator) {
    struct Case {
        std::string path, parent, name;
    } cases[] = {
        {"/photos/IMG_1.tif", "/photos", "IMG_1.tif"},
        {"photos/2024/IMG_1.tif", "photos/2024", "IMG_1.tif"},
        {"/x", "/", "x"},
        {"x", "", "x"},
        {"", "", ""},
        {"/", "/", ""},
        {"photos//IMG_1.tif", "photos", "IMG_1.tif"},
        {"photos/", "photos", ""},
        {"/Fotografía/日本.tif", "/Fotografía", "日本.tif"},
#ifdef _WIN32
        {"C:\\photos\\IMG_1.tif", "C:\\photos", "IMG_1.tif"},
        {"C:\\IMG_1.tif", "C:\\", "IMG_1.tif"},
        {"C:/photos\\IMG_1.tif", "C:/photos", "IMG_1.tif"},
        {"C:IMG_1.tif", "C:", "IMG_1.tif"},
        {"photos\\IMG_1.tif", "photos", "IMG_1.tif"},
#else
        // A backslash is an ordinary character of a POSIX file name.
        {"/photos/a\\b.tif", "/photos", "a\\b.tif"},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("path '" + c.path + "'");
        EXPECT_EQ(parent_path(c.path), c.parent);
        EXPECT_EQ(file_name(c.path), c.name);
    }
}

TEST(Paths, SeparatorsAreTheSystemsOwn) {
    EXPECT_TRUE(is_separator('/'));
    EXPECT_FALSE(is_separator(':'));
#ifdef _WIN32
    EXPECT_TRUE(is_separator('\\'));
#else
    EXPECT_FALSE(is_separator('\\'));
#endif
}

// File systems count a name's length in their own units: UTF-8 bytes on
// POSIX, UTF-16 units on NTFS. A cut never splits a character.
TEST(NameLength, CountsAndCutsInTheFileSystemsUnits) {
    const std::string e_grave = "\xC3\xA8";         // 2 bytes, 1 unit
    const std::string han = "\xE6\xBC\xA2";        // 3 bytes, 1 unit
    const std::string emoji = "\xF0\x9F\x93\xB7";  // 4 bytes, 2 units (a surrogate pair)
    const std::string name = "a" + e_grave + han + emoji;
    EXPECT_EQ(name_length(name, PathStyle::posix), 10u);
    EXPECT_EQ(name_length(name, PathStyle::windows), 5u);
    struct Case {
        std::size_t length;
        PathStyle style;
        std::string kept;
    };
    const Case cases[] = {
        {10, PathStyle::posix, name},
        {9, PathStyle::posix, "a" + e_grave + han},
        {5, PathStyle::posix, "a" + e_grave},
        {2, PathStyle::posix, "a"},
        {0, PathStyle::posix, ""},
        {5, PathStyle::windows, name},
        {4, PathStyle::windows, "a" + e_grave + han},  // half a surrogate pair is no character
        {2, PathStyle::windows, "a" + e_grave},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + (c.style == PathStyle::posix ? " bytes" : " units"));
        EXPECT_EQ(cut_name(name, c.length, c.style), c.kept);
    }
}

TEST(WindowsCommandLine, QuotesAndEscapesArgumentsTheWayTheCRuntimeSplitsThem) {
    struct Case {
        std::string arg, written;
    } cases[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"tab\there", "\"tab\there\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"\"", "\"\\\"\""},
        // Backslashes are literal unless a quote follows them.
        {"a\\b", "a\\b"},
        {"trailing\\", "trailing\\"},
        {"\\\\server\\share", "\\\\server\\share"},
        // Inside quotes, the backslashes before the closing quote double...
        {"C:\\Program Files\\Orv\\", "\"C:\\Program Files\\Orv\\\\\""},
        {"a b\\\\", "\"a b\\\\\\\\\""},
        // ...and n backslashes before a quote become 2n + 1.
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
        {"a\\b c", "\"a\\b c\""},
        {"Fotografía_日本.tif", "Fotografía_日本.tif"},
        {"-tagsFromFile", "-tagsFromFile"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("argument '" + c.arg + "'");
        EXPECT_EQ(windows_command_line({"prog", c.arg}), "prog " + c.written);
    }
}

TEST(WindowsCommandLine, JoinsArgumentsWithOneBlank) {
    EXPECT_EQ(windows_command_line({"exiftool.exe", "-ver"}), "exiftool.exe -ver");
    EXPECT_EQ(windows_command_line({"p", "a", "", "b c"}), "p a \"\" \"b c\"");
    EXPECT_EQ(windows_command_line({"p"}), "p");
}

TEST(WindowsCommandLine, ProgramNameIsQuotedButItsBackslashesAreNeverEscaped) {
    // The runtime splits the program name by simpler rules: it ends at the
    // next quote whatever precedes it.
    EXPECT_EQ(windows_command_line({"C:\\Program Files\\Orv\\Lustra.exe", "x"}),
              "\"C:\\Program Files\\Orv\\Lustra.exe\" x");
    EXPECT_EQ(windows_command_line({"C:\\Tools\\exiftool.exe"}), "C:\\Tools\\exiftool.exe");
}

TEST(WindowsCommandLine, ProgramNameWithAQuoteCannotBeWritten) {
    EXPECT_THROW(windows_command_line({"bad\"name.exe", "x"}), FileSystemError);
}

TEST(NormalisePath, CleansPickedPathsForEachSystem) {
    struct Case {
        PathStyle style;
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {PathStyle::windows, "C:/Program Files/Vyr//Orv Collection 7/", "C:\\Program Files\\Vyr\\Orv Collection 7"},
        {PathStyle::windows, "C:\\a\\.\\b\\..\\c", "C:\\a\\c"},
        {PathStyle::windows, "C:/", "C:\\"},
        {PathStyle::windows, "C:/..\\..", "C:\\"},
        {PathStyle::windows, "C:", "C:"},
        {PathStyle::windows, "//server/share/x/../y", "\\\\server\\share\\y"},
        {PathStyle::windows, "a/../../b", "..\\b"},
        {PathStyle::windows, "a/..", "."},
        {PathStyle::posix, "/home//user/./Orv/../Vyr/", "/home/user/Vyr"},
        {PathStyle::posix, "/../x", "/x"},
        {PathStyle::posix, "a/./b", "a/b"},
        {PathStyle::posix, "///", "/"},
        // A backslash is an ordinary character in a POSIX name.
        {PathStyle::posix, "/a\\b/c", "/a\\b/c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(normalise_path(c.in, c.style), c.out);
    }
}

TEST(ExtendedLengthPath, LongWholePathsTakeTheFormWindowsAcceptsPast260AndOthersStayAsTheyAre) {
    // 24 folders of 11 characters: the path is well past 260 whatever is in front.
    std::string deep, deep_slashed;
    for (int i = 0; i < 24; ++i) {
        const std::string folder = "Folder " + std::string(i < 10 ? "000" : "00") + std::to_string(i);
        deep += folder + "\\";
        deep_slashed += folder + "/";
    }
    const std::string file = deep + "IMG_1.tif";
    // 247 UTF-16 units, the last length Windows takes as it is, though its
    // bytes are more ("\xc3\xa9" is two bytes, one unit) ...
    const std::string accented = "C:\\" + [] {
        std::string s;
        for (int i = 0; i < 122; ++i) s += "\xc3\xa9";
        return s;
    }() + std::string(122, 'b');
    // ... and one beyond the Basic Multilingual Plane counts twice.
    const std::string long_by_emoji = "C:\\" + std::string(243, 'b') + "\xf0\x9f\x98\x80";
    struct Case {
        std::string what, in, out;
    };
    const std::vector<Case> cases = {
        {"short drive path", "C:\\photos\\IMG_1.tif", "C:\\photos\\IMG_1.tif"},
        {"short, forward slashes", "C:/photos/./IMG_1.tif", "C:/photos/./IMG_1.tif"},
        {"short UNC", "\\\\nas\\photos\\IMG_1.tif", "\\\\nas\\photos\\IMG_1.tif"},
        {"247 units, more bytes", accented, accented},
        {"248 units", "C:\\" + std::string(245, 'c'), "\\\\?\\C:\\" + std::string(245, 'c')},
        {"two units for one character", long_by_emoji, "\\\\?\\" + long_by_emoji},
        {"long drive path", "C:\\" + file, "\\\\?\\C:\\" + file},
        {"lower-case drive", "d:\\" + file, "\\\\?\\d:\\" + file},
        {"forward slashes, dots and doubled separators", "C:/x/./y/..//" + deep_slashed + "IMG_1.tif",
         "\\\\?\\C:\\x\\" + file},
        {"UNC", "\\\\nas\\photos\\" + file, "\\\\?\\UNC\\nas\\photos\\" + file},
        {"UNC with forward slashes", "//nas/photos/" + deep_slashed + "IMG_1.tif", "\\\\?\\UNC\\nas\\photos\\" + file},
        {"already extended", "\\\\?\\C:\\" + file, "\\\\?\\C:\\" + file},
        {"already extended UNC", "\\\\?\\UNC\\nas\\photos\\" + file, "\\\\?\\UNC\\nas\\photos\\" + file},
        {"device path", "\\\\.\\C:\\" + file, "\\\\.\\C:\\" + file},
        {"relative", "photos\\" + file, "photos\\" + file},
        {"relative to a drive's folder", "C:photos\\" + file, "C:photos\\" + file},
        {"rooted without a drive", "\\photos\\" + file, "\\photos\\" + file},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what + ": " + c.in);
        EXPECT_EQ(extended_length_path(c.in), c.out);
    }
}

#ifndef _WIN32
TEST(CodePagePath, APathComesBackAsItIsWhereProgramsTakeTheirCommandLineInUtf8) {
    for (const std::string& path :
         {std::string("/home/\xd0\xa4\xd1\x91\xd0\xb4\xd0\xbe\xd1\x80/exiftool"), std::string("/no/such/file")})
        EXPECT_EQ(code_page_path(path), path);
}
#endif

}  // namespace
}  // namespace quenwick::platform
