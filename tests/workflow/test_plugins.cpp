// Choosing the plug-in (settings, the sidecar's text, or the user) and
// finding its executable under the suite's base folder by the two name
// patterns, folder order first, in character-code order.
#include "workflow/plugins.h"

#include "program_fixture.h"
#include "support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stop_token>

#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quenwick::workflow {
namespace {

using test::AnsweringChooser;
using test::put_file;
using test::TempDir;

class DeterminaPlugin : public test::LoggedTest {};

TEST_F(DeterminaPlugin, WithoutAskingUsesTheSettingAndReadsNoSidecar) {
    TempDir dir;
    put_file(dir / "IMG_1.json", R"({"plugin": "Lustra"})");
    for (const auto& [configured, expected] :
         std::vector<std::pair<std::string, std::string>>{{"Grana Prismo", "Grana Prismo"}, {"", "Tinta Prismo"}}) {
        SCOPED_TRACE(configured);
        core::Settings settings;
        settings.ASK_PLUGIN = false;
        settings.ORV_PLUGIN = configured;
        AnsweringChooser chooser("Mono Prismo");
        EXPECT_EQ(determina_plugin(dir / "IMG_1.json", chooser, settings), expected);
        EXPECT_EQ(chooser.calls, 0);
    }
    EXPECT_FALSE(log_has("Plugin"));
}

struct Detection {
    const char* what;
    std::optional<std::string> sidecar;  // absent: no file
    std::optional<std::string> expected;
    int chooser_calls;
    const char* log_line;  // absent from the log when null
};

TEST_F(DeterminaPlugin, AskingDetectsFromTheSidecarTextOrAsksTheUser) {
    const Detection cases[] = {
        {.what = "name in a value", .sidecar = std::string(R"({"plugin": "Grana Prismo"})"), .expected = "Grana Prismo",
         .chooser_calls = 0, .log_line = "Plugin detected from JSON: Grana Prismo"},
        {.what = "PLUGINS order wins over text order", .sidecar = std::string("Mono Prismo ... Tinta Prismo"),
         .expected = "Tinta Prismo", .chooser_calls = 0, .log_line = "Plugin detected from JSON: Tinta Prismo"},
        {.what = "letter case ignored", .sidecar = std::string(R"({"TINTA PRISMO": 1})"), .expected = "Tinta Prismo",
         .chooser_calls = 0, .log_line = "Plugin detected from JSON: Tinta Prismo"},
        {.what = "bytes that are not UTF-8 are dropped", .sidecar = std::string("\xff\xfeLus\xfftra\xc3"),
         .expected = "Lustra", .chooser_calls = 0, .log_line = "Plugin detected from JSON: Lustra"},
        {.what = "not JSON at all still counts", .sidecar = std::string("garbage lustra garbage"), .expected = "Lustra",
         .chooser_calls = 0, .log_line = "Plugin detected from JSON: Lustra"},
        {.what = "only a part of a name: ask", .sidecar = std::string(R"({"look": "Tinta"})"),
         .expected = "Mono Prismo", .chooser_calls = 1, .log_line = "Plugin not found in JSON; asking the user."},
        {.what = "empty sidecar: ask", .sidecar = std::string(), .expected = "Mono Prismo", .chooser_calls = 1,
         .log_line = "Plugin not found in JSON; asking the user."},
        {.what = "no sidecar: ask at once", .sidecar = std::nullopt, .expected = "Mono Prismo", .chooser_calls = 1,
         .log_line = nullptr},
    };
    for (const Detection& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        if (c.sidecar) put_file(dir / "IMG_1.json", *c.sidecar);
        AnsweringChooser chooser("Mono Prismo");
        const std::string log_before = log_text();
        EXPECT_EQ(determina_plugin(dir / "IMG_1.json", chooser, core::Settings{}), c.expected);
        EXPECT_EQ(chooser.calls, c.chooser_calls);
        const std::string written = log_text().substr(log_before.size());
        if (c.log_line) {
            EXPECT_NE(written.find(c.log_line), std::string::npos) << written;
        } else {
            EXPECT_EQ(written.find("Plugin"), std::string::npos) << written;
        }
    }
}

TEST_F(DeterminaPlugin, ClosingTheChooserGivesAbsent) {
    TempDir dir;
    AnsweringChooser chooser(std::nullopt);
    EXPECT_EQ(determina_plugin(dir / "IMG_1.json", chooser, core::Settings{}), std::nullopt);
    EXPECT_EQ(chooser.calls, 1);
}

TEST_F(DeterminaPlugin, AFolderNamedLikeTheSidecarIsNoSidecar) {
    TempDir dir;
    platform::create_directories(dir / "IMG_1.json");
    AnsweringChooser chooser("Lustra");
    EXPECT_EQ(determina_plugin(dir / "IMG_1.json", chooser, core::Settings{}), "Lustra");
    EXPECT_FALSE(log_has("Plugin not found in JSON"));
}

TEST(RilevaPluginDaJson, UnreadableFileGivesAbsent) {
    TempDir dir;
    EXPECT_EQ(rileva_plugin_da_json(dir / "missing.json"), std::nullopt);
    EXPECT_EQ(rileva_plugin_da_json(dir.path()), std::nullopt);  // a folder cannot be read as a file
}

// ---- finding the executable ------------------------------------------------

struct Search {
    const char* what;
    std::vector<std::string> files;  // relative to the base folder, '/' separated
    std::string plugin;
    std::optional<std::string> expected;  // relative, or absent
};

std::string native(std::string relative) {
    for (char& c : relative)
        if (c == '/') c = platform::kSeparator;
    return relative;
}

TEST(FindPluginExe, FollowsFolderOrderThenPatternOrderThenCodeOrder) {
    const Search cases[] = {
        {"first pattern in bin", {"bin/Orv 7 Tinta Prismo.exe"}, "Tinta Prismo", "bin/Orv 7 Tinta Prismo.exe"},
        {"bin before base, folder order before pattern order",
         {"Orv 7 Tinta Prismo.exe", "bin/Tinta Prismo Tool.exe"}, "Tinta Prismo", "bin/Tinta Prismo Tool.exe"},
        {"first pattern before second in one folder", {"bin/A Tinta Prismo.exe", "bin/Orv 9 Tinta Prismo.exe"},
         "Tinta Prismo", "bin/Orv 9 Tinta Prismo.exe"},
        {"Orv 6 before Orv 7", {"Orv 7 Tinta Prismo.exe", "Orv 6 Tinta Prismo.exe"}, "Tinta Prismo",
         "Orv 6 Tinta Prismo.exe"},
        {"Orv 10 before Orv 7 (digit by digit)", {"Orv 7 Tinta Prismo.exe", "Orv 10 Tinta Prismo.exe"},
         "Tinta Prismo", "Orv 10 Tinta Prismo.exe"},
        {"upper case before lower case", {"bin/a Lustra.exe", "bin/B Lustra.exe"}, "Lustra", "bin/B Lustra.exe"},
        {"letter case ignored", {"bin/ORV 7 MONO PRISMO.EXE"}, "Mono Prismo", "bin/ORV 7 MONO PRISMO.EXE"},
        {"second pattern in base", {"Grana Prismo.exe"}, "Grana Prismo", "Grana Prismo.exe"},
        {"the other plug-in is not taken", {"bin/Orv 7 Mono Prismo.exe"}, "Tinta Prismo", std::nullopt},
        {"not an .exe", {"bin/Orv 7 Tinta Prismo.exe.txt", "bin/Orv 7 Tinta Prismo.dll"}, "Tinta Prismo",
         std::nullopt},
        {"deep only with the first pattern", {"old/release/Orv 7 Tinta Prismo.exe"}, "Tinta Prismo",
         "old/release/Orv 7 Tinta Prismo.exe"},
        {"deep second-pattern name not found", {"old/release/Tinta Prismo.exe"}, "Tinta Prismo", std::nullopt},
        {"deep search sorts full paths", {"b/Orv 1 Lustra.exe", "a/z/Orv 2 Lustra.exe"}, "Lustra",
         "a/z/Orv 2 Lustra.exe"},
        {"deep search skips dot-folders", {".cache/Orv 7 Lustra.exe"}, "Lustra", std::nullopt},
        {"leading star does not reach dot-names", {"bin/.Lustra.exe", ".Lustra.exe"}, "Lustra", std::nullopt},
        {"a name the first pattern misses is caught by the second", {"bin/Orv7 Lustra.exe"}, "Lustra", "bin/Orv7 Lustra.exe"},
        {"non-ASCII in a folder name", {"più/Orv 2 Lustra.exe"}, "Lustra", "più/Orv 2 Lustra.exe"},
    };
    for (const Search& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string base = dir / "Orv Collection";
        platform::create_directories(base);
        for (const std::string& f : c.files) put_file(platform::join(base, native(f)));
        const std::optional<std::string> expected =
            c.expected ? std::optional(platform::join(base, native(*c.expected))) : std::nullopt;
        EXPECT_EQ(_find_plugin_exe(base, c.plugin), expected);
    }
}

TEST(FindPluginExe, BaseFolderWithBracketsAndStarsIsTakenLiterally) {
    TempDir dir;
    for (const std::string name : {"Orv [7] Suite", "Orv [!a] Suite", "Orv * Suite"}) {
#ifdef _WIN32
        if (name.find('*') != std::string::npos) continue;  // not a valid name there
#endif
        SCOPED_TRACE(name);
        const std::string base = dir / name;
        put_file(platform::join(platform::join(base, "bin"), "Orv 7 Tinta Prismo.exe"));
        put_file(platform::join(platform::join(base, "deep"), "Orv 7 Lustra.exe"));
        EXPECT_EQ(_find_plugin_exe(base, "Tinta Prismo"),
                  platform::join(platform::join(base, "bin"), "Orv 7 Tinta Prismo.exe"));
        EXPECT_EQ(_find_plugin_exe(base, "Lustra"), platform::join(platform::join(base, "deep"), "Orv 7 Lustra.exe"));
    }
}

TEST(FindPluginExe, PathIsBuiltOnTheBaseAsPassedIn) {
    TempDir dir;
    put_file(dir / native("Suite/bin/Orv 7 Lustra.exe"));
    const std::string base = dir / "Suite";
    const std::string with_separator = base + platform::kSeparator;
    EXPECT_EQ(_find_plugin_exe(with_separator, "Lustra"), platform::join(with_separator, native("bin/Orv 7 Lustra.exe")));
}

TEST(FindPluginExe, EmptyMissingOrFileBaseGivesAbsent) {
    TempDir dir;
    put_file(dir / "file.exe");
    EXPECT_EQ(_find_plugin_exe("", "Tinta Prismo"), std::nullopt);
    EXPECT_EQ(_find_plugin_exe(dir / "missing", "Tinta Prismo"), std::nullopt);
    EXPECT_EQ(_find_plugin_exe(dir / "file.exe", "Tinta Prismo"), std::nullopt);
    EXPECT_EQ(_find_plugin_exe(dir.path(), "Tinta Prismo"), std::nullopt);  // an empty folder
}

TEST(FindPluginExe, ALookUpAskedToStopFindsNothing) {
    TempDir dir;
    put_file(dir / native("Suite/bin/Orv 7 Lustra.exe"));
    put_file(dir / native("Suite/deep/Orv 7 Tinta Prismo.exe"));
    std::stop_source stop;
    EXPECT_EQ(_find_plugin_exe(dir / "Suite", "Lustra", stop.get_token()), dir / native("Suite/bin/Orv 7 Lustra.exe"));
    stop.request_stop();
    EXPECT_EQ(_find_plugin_exe(dir / "Suite", "Lustra", stop.get_token()), std::nullopt);
    EXPECT_EQ(_find_plugin_exe(dir / "Suite", "Tinta Prismo", stop.get_token()), std::nullopt);
}

TEST(FindPluginExe, AFolderNamedLikeAnExecutableIsNoExecutable) {
    TempDir dir;
    platform::create_directories(dir / native("Suite/bin/Orv 7 Lustra.exe"));
    EXPECT_EQ(_find_plugin_exe(dir / "Suite", "Lustra"), std::nullopt);
}

#ifndef _WIN32
TEST(FindPluginExe, LinksBackToAnAncestorAreEnteredOnce) {
    TempDir dir;
    const std::string base = dir / "Suite";
    put_file(base + "/a/b/Orv 3 Lustra.exe");
    ASSERT_EQ(::symlink("..", (base + "/a/b/up").c_str()), 0);
    ASSERT_EQ(::symlink(base.c_str(), (base + "/a/0back").c_str()), 0);
    EXPECT_EQ(_find_plugin_exe(base, "Lustra"), base + "/a/b/Orv 3 Lustra.exe");
}

// Root lists every folder: run as root, the test starts itself again as the
// ordinary user nobody, who looks the plug-in up in the tree made here.
TEST(FindPluginExe, FolderThatCannotBeListedYieldsNothing) {
    constexpr const char* kTree = "QUENWICK_TEST_UNLISTABLE_TREE";
    if (const std::optional<std::string> base = platform::get_env(kTree)) {  // the test started again
        ASSERT_NE(::geteuid(), 0u) << "started again as root";
        EXPECT_EQ(_find_plugin_exe(*base, "Lustra"), *base + "/a/Orv 3 Lustra.exe");
        return;
    }
    if (::geteuid() == 0 && !platform::is_regular_file("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv";
    TempDir dir;
    const std::string base = dir / "Suite";
    put_file(base + "/0closed/Orv 1 Lustra.exe");
    put_file(base + "/a/Orv 3 Lustra.exe");
    ASSERT_EQ(::chmod((base + "/0closed").c_str(), 0), 0);
    if (::geteuid() == 0) {
        const ::testing::TestInfo& self = *::testing::UnitTest::GetInstance()->current_test_info();
        test::RunningProgram again({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    std::filesystem::read_symlink("/proc/self/exe").string(),
                                    std::string("--gtest_filter=") + self.test_suite_name() + "." + self.name()},
                                   {{kTree, base}}, {});
        EXPECT_EQ(again.wait(), 0) << "the look-up as the user nobody failed (its output is above)";
    } else {
        EXPECT_EQ(_find_plugin_exe(base, "Lustra"), base + "/a/Orv 3 Lustra.exe");
    }
    ::chmod((base + "/0closed").c_str(), 0755);
}
#endif

}  // namespace
}  // namespace quenwick::workflow
