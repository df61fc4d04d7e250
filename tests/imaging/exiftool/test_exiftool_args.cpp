// The encoding of ExifTool's arguments, as tables: which arguments are
// paths, how each becomes a line of the argument file, and which one no line
// can carry. That ExifTool reads these lines back whole is proved with the
// real ExifTool in test_exiftool.cpp.
#include "imaging/exiftool/exiftool_args.h"

#include "platform/error.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

namespace quenwick::imaging {
namespace {

// "./", or ".\" on Windows.
const std::string kDot = std::string(".") + platform::kSeparator;

// The second parameter is the whole run the argument belongs to. It plays no part in the line
// itself and is there for the message of a refusal, which the next test looks at.
TEST(ArgumentLine, APlainLineWhereExifToolReadsItBackElseACStrLine) {
    struct Case {
        std::string arg, line;
    };
    // The first six rows come back unchanged with a line end added, so "$", "@", "%" and a
    // backslash need no care on a plain line. The others get the "#[CSTR]" prefix, after which a
    // line end is spelled as the two characters \n and a backslash is doubled. Without the
    // doubling, a backslash and an "n" that stand in the argument itself would be read back as a
    // line end.
    const Case cases[] = {
        {"-overwrite_original", "-overwrite_original\n"},
        {"C:\\Users\\\xd0\xae\xd0\xbb\xd0\xb8\xd1\x8f\\IMG 1.tif", "C:\\Users\\\xd0\xae\xd0\xbb\xd0\xb8\xd1\x8f\\IMG 1.tif\n"},
        {"trailing blanks  ", "trailing blanks  \n"},
        {"price $5 @ 50%d", "price $5 @ 50%d\n"},
        {"-Comment=x", "-Comment=x\n"},
        {"-IFD1:VyrNonDestructive<=recipe.txt", "-IFD1:VyrNonDestructive<=recipe.txt\n"},
        // What a plain line would change: leading blanks, a comment, a
        // byte-order mark, line ends, blanks around an option's "=".
        {"  two leading blanks", "#[CSTR]  two leading blanks\n"},
        {"#not a comment", "#[CSTR]#not a comment\n"},
        {"\xEF\xBB\xBF" "bom", "#[CSTR]\xEF\xBB\xBF" "bom\n"},
        {"line one\r\nline two", "#[CSTR]line one\\r\\nline two\n"},
        {"-Comment = spaced", "#[CSTR]-Comment = spaced\n"},
        {"-Comment= x", "#[CSTR]-Comment= x\n"},
        {"-IFD1:Tag<= x", "#[CSTR]-IFD1:Tag<= x\n"},
        {"#\\n is not a line end", "#[CSTR]#\\\\n is not a line end\n"},
        {"", "#[CSTR]\n"},
    };
    // The case's text is traced because every row runs through the same expectation.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        EXPECT_EQ(argument_line(c.arg, {"exiftool", c.arg}), c.line);
    }
}

// Each argument here needs the "#[CSTR]" form, for its line end, leading blank or leading "#", and
// also holds a "$" or "@", which that form cannot carry. "price $5 @ 50%d" passes in the table
// above because a plain line does for it.
TEST(ArgumentLine, AnArgumentNoLineCanCarryIsRefusedNamingTheRun) {
    for (const std::string arg : {"line one\n$HOME", "two\nlines @x", " $lead", "#@"}) {
        SCOPED_TRACE(arg);
        try {
            argument_line(arg, {"exiftool", "-echo", arg});
            // A recorded failure does not throw, so the loop goes on to the remaining arguments.
            ADD_FAILURE() << "not refused";
        } catch (const platform::Error& e) {
            EXPECT_EQ(e.kind(), "ExifToolArgumentError");
            // "-echo" is not the refused argument, so finding it shows that the message gives the
            // run around it too.
            EXPECT_NE(std::string(e.what()).find("-echo"), std::string::npos) << e.what();
        }
    }
}

// The 1 is the index of the first argument to classify. The result runs parallel to the arguments,
// with an entry for the program as well. Option names are matched in either case where ExifTool
// allows it ("-tagsFromFile", "-TagsFromFile="), but "-D" must stay distinct from "-d", or "a.tif"
// would be taken for its value.
TEST(ArgumentPaths, FilesSourcesAndTheValuesOfOptionsAreToldApart) {
    const std::vector<std::string> args = {
        "exiftool",            // 0: the program
        "-overwrite_original", // 1
        "-tagsFromFile",       // 2
        "a.tif.OrvRun.bak",    // 3: source
        "-all:all",            // 4
        "-IFD1:Tag<=r.txt",    // 5: source from 11 on
        "-TagsFromFile=b.tif", // 6: source from 14 on
        "-o",                  // 7
        "out.jpg",             // 8: a value, not a file to process
        "-echo",               // 9
        "not-a-file",          // 10
        "-@",                  // 11
        "list.args",           // 12: file
        "-D",                  // 13: a flag, unlike -d
        "a.tif",               // 14: file
        "-",                   // 15: file (standard input)
    };
    const std::vector<ArgumentPath> paths = argument_paths(args, 1);
    // Asserted, because the loop below indexes the result by the arguments' positions.
    ASSERT_EQ(paths.size(), args.size());
    // One entry per argument, in the same order. The number is the offset at which the path
    // starts: "-IFD1:Tag<=" is 11 characters long, so "r.txt" starts at 11; a path that fills its
    // argument starts at 0.
    const std::vector<std::pair<PathRole, std::size_t>> expected = {
        {PathRole::none, 0},   {PathRole::none, 0}, {PathRole::none, 0}, {PathRole::source, 0},
        {PathRole::none, 0},   {PathRole::source, 11}, {PathRole::source, 14}, {PathRole::none, 0},
        {PathRole::none, 0},   {PathRole::none, 0}, {PathRole::none, 0}, {PathRole::none, 0},
        {PathRole::file, 0},   {PathRole::none, 0}, {PathRole::file, 0}, {PathRole::file, 0},
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        SCOPED_TRACE(args[i]);
        EXPECT_EQ(paths[i].role, expected[i].first);
        EXPECT_EQ(paths[i].at, expected[i].second);
    }
    // Starting at 3 skips "-tagsFromFile" at 2, so a start index must not fall between an option
    // and its value.
    EXPECT_EQ(argument_paths(args, 3)[3].role, PathRole::file) << "without its option a source is a file";
}

TEST(ArgumentFile, RelativePathsThatALineWouldSpoilGetTheFolderInFrontAndNothingElseDoes) {
    const std::vector<std::string> args = {"exiftool",      "-tagsFromFile", " lead $x @y.tif.OrvRun.bak",
                                           "-IFD0:Artist<=#r @1.txt", "-echo", "#value", "#hash @at.tif",
                                           "-",             "plain.tif"};
    // With "./" in front, " lead $x @y.tif.OrvRun.bak" no longer starts with a blank and fits on a
    // plain line, where "#[CSTR]" could not carry its "$" and "@". "#value" belongs to "-echo" and
    // is no path, so it is escaped instead, and "-" stays bare because it means standard input.
    EXPECT_EQ(argument_file(args, 1), "-tagsFromFile\n" + kDot + " lead $x @y.tif.OrvRun.bak\n" +
                                          "-IFD0:Artist<=" + kDot + "#r @1.txt\n-echo\n#[CSTR]#value\n" + kDot +
                                          "#hash @at.tif\n-\nplain.tif\n");
}

TEST(ArgumentFile, APlacerGetsEveryPathWithItsRoleAndOnlyPaths) {
    const std::vector<std::string> args = {"exiftool", "-config", "vyr_tag.config", "-tagsFromFile", "50%d.bak",
                                           "-IFD1:Tag<=r.txt", "-o", "value", "@", " a.tif"};
    std::vector<std::pair<std::string, PathRole>> seen;
    // The placer sees the bare path without its option, and what it returns replaces that part
    // alone: "r.txt" becomes "-IFD1:Tag<=/whole/r.txt". Starting at 3 also leaves the "-config"
    // pair out of the file.
    const std::string file = argument_file(args, 3, [&](const std::string& path, PathRole role) {
        seen.emplace_back(path, role);
        return "/whole/" + path;
    });
    EXPECT_EQ(file, "-tagsFromFile\n/whole/50%d.bak\n-IFD1:Tag<=/whole/r.txt\n-o\nvalue\n@\n/whole/ a.tif\n");
    // Calls come in argument order. Neither the value of "-o" nor the lone "@" is handed over.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, PathRole>>{
                        {"50%d.bak", PathRole::source}, {"r.txt", PathRole::source}, {" a.tif", PathRole::file}}));
}

TEST(ArgumentFile, OneArgumentNoLineCanCarryRefusesTheWholeRun) {
    // "a\n$b" is a value of "-echo", not a path, so no folder can be put in front to rescue it.
    EXPECT_THROW(argument_file({"exiftool", "-echo", "a\n$b", "x.tif"}, 1), platform::Error);
}

TEST(CommandLine, OnlyAsciiOptionsEndingInTheArgumentFileFromStandardInput) {
    std::vector<std::string> expected;
    // The long path option is expected on platforms that need the opt-in, and ahead of the rest,
    // since "-@ -" has to stay last.
    if (platform::kLongPathsNeedOptIn) expected = {"-api", "WindowsLongPath=1"};
    expected.insert(expected.end(), {"-charset", "filename=utf8", "-@", "-"});
    EXPECT_EQ(command_line_options(), expected);

    // The pair counts directly after the program, where ExifTool wants "-config", in either case
    // and even with an empty value. A missing value or another option in front makes it false.
    EXPECT_TRUE(has_config_pair({"exiftool", "-config", "vyr_tag.config", "x.tif"}));
    EXPECT_TRUE(has_config_pair({"exiftool", "-CONFIG", ""}));
    EXPECT_FALSE(has_config_pair({"exiftool", "-config"}));
    EXPECT_FALSE(has_config_pair({"exiftool", "-overwrite_original", "-config", "x"}));
}

TEST(FormatCode, WhereExifToolWouldReadAFileNameFormat) {
    struct Case {
        const char* text;
        bool code;
    };
    // A sign, digits, "." or ":" may stand between the "%" and its letter, as in "%+3.2e". A "%"
    // at the end, a doubled one or one before "x" is no code.
    const Case cases[] = {
        {"sale 50%d off.tif", true}, {"%-2f", true},    {"%+3.2e.tif", true}, {"a%:1lt", true},
        {"100%final.tif", true},     {"100%.tif", true}, {"100%", false},      {"%%", false},
        {"%x.tif", false},           {"plain.tif", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(has_format_code(c.text), c.code);
    }
}

TEST(PathArgument, APathThatLooksLikeAnOptionIsMadeRelativeToTheCurrentFolder) {
    struct Case {
        std::string path, expected;
    };
    // The first character decides: a dash inside a name, a full path and an empty string stay as
    // they are. Here even "-" becomes a file in the current folder, while argument_file keeps it
    // as standard input.
    const Case cases[] = {
        {"-overwrite_original.tif", kDot + "-overwrite_original.tif"},
        {"-", kDot + "-"},
        {"--x", kDot + "--x"},
        {"photo-1.tif", "photo-1.tif"},
        {platform::join(platform::temp_dir(), "-a.tif"), platform::join(platform::temp_dir(), "-a.tif")},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(path_argument(c.path), c.expected);
    }
}

}  // namespace
}  // namespace quenwick::imaging
