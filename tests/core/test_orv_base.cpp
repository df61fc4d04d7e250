// Finding the Orv Collection: the newest "Orv Collection N" entry of the
// first programs folder that has one, and the base folder and plug-in
// worked out from an older version's executable path.
#include "core/orv_base.h"

#include "platform/platform.h"
#include "programs_folder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quenwick::core {
namespace {

using test::EnvGuard;

class OrvBaseTest : public test::ProgramsFolderTest {};

TEST(DerivaBaseDaExe, BaseIsTheFolderAboveBinAndPluginComesFromTheFileName) {
    using platform::join;
    const std::string root = join(join("", std::string(1, platform::kSeparator)), "Orv");
    const struct {
        std::string exe;
        std::optional<std::string> base;
        std::string plugin;
    } cases[] = {
        {"", std::nullopt, "Tinta Prismo"},
        {"Lustra.exe", std::nullopt, "Lustra"},
        {join(join(root, "bin"), "mono prismo.exe"), root, "Mono Prismo"},
        {join(join(root, "Bin"), "Orv.exe"), root, "Tinta Prismo"},
        {join(join(root, "tools"), "GRANA PRISMO.EXE"), join(root, "tools"), "Grana Prismo"},
        {join(join(root, "Mono Prismo"), "Tinta Prismo + Mono Prismo.exe"), join(root, "Mono Prismo"),
         "Tinta Prismo"},
        {join("bin", "Lustra.exe"), std::nullopt, "Lustra"},
#ifdef _WIN32
        {"C:\\Program Files\\Vyr\\Orv Collection 7\\BIN\\Lustra 7.exe", "C:\\Program Files\\Vyr\\Orv Collection 7",
         "Lustra"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exe);
        const DerivedBase derived = _deriva_base_da_exe(c.exe);
        EXPECT_EQ(derived.base, c.base);
        EXPECT_EQ(derived.plugin, c.plugin);
    }
}

TEST_F(OrvBaseTest, AutodetectPicksTheHighestVersionOfAnOrvCollectionEntry) {
    const struct {
        const char* name;
        std::initializer_list<std::string> folders;
        std::initializer_list<std::string> files;
        std::optional<std::string> expected;  // entry name
    } cases[] = {
        {"higher version wins", {"Orv Collection 6", "Orv Collection 7"}, {}, "Orv Collection 7"},
        {"versions compare as numbers", {"Orv Collection 10", "Orv Collection 9"}, {}, "Orv Collection 10"},
        {"no trailing blank is no candidate", {"Orv Collection"}, {}, std::nullopt},
        {"prefix letter case counts", {"orv collection 8", "ORV COLLECTION 9"}, {}, std::nullopt},
        {"no digit is version 0", {"Orv Collection Beta"}, {}, "Orv Collection Beta"},
        {"any number beats version 0", {"Orv Collection Beta", "Orv Collection 1"}, {}, "Orv Collection 1"},
        {"first run of digits", {"Orv Collection 7 (build 99)", "Orv Collection 8"}, {}, "Orv Collection 8"},
        {"equal versions: greatest path", {"Orv Collection 7 A", "Orv Collection 07 B", "Orv Collection 7"}, {},
         "Orv Collection 7 A"},
        {"a file is a candidate too", {"Orv Collection 3"}, {"Orv Collection 4"}, "Orv Collection 4"},
        {"other entries only", {"Tinta", "Orv"}, {}, std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string programs = make_programs("Programs" + std::to_string(n++), c.folders, c.files);
        EnvGuard pf("ProgramFiles", programs);
        const std::optional<std::string> expected =
            c.expected ? std::optional(platform::join(platform::join(programs, "Vyr"), *c.expected)) : std::nullopt;
        EXPECT_EQ(autodetect_orv_base(), expected);
    }
}

TEST_F(OrvBaseTest, AutodetectTriesTheProgramsVariablesInOrder) {
    const std::string older = make_programs("Programs", {"Orv Collection 6"});
    const std::string newer = make_programs("Programs64", {"Orv Collection 8"});
    const std::string newest = make_programs("Programs86", {"Orv Collection 9"});
    const std::string without_vyr = tmp_ / "Empty";
    platform::create_directories(without_vyr);
    const auto in = [](const std::string& programs, const char* entry) {
        return platform::join(platform::join(programs, "Vyr"), entry);
    };

    EXPECT_EQ(autodetect_orv_base(), std::nullopt);
    {
        EnvGuard pf("ProgramFiles", older);
        EnvGuard x86("ProgramFiles(x86)", newest);
        EXPECT_EQ(autodetect_orv_base(), in(older, "Orv Collection 6"));
    }
    {
        EnvGuard pf("ProgramFiles", "");
        EnvGuard w64("ProgramW6432", newer);
        EnvGuard x86("ProgramFiles(x86)", newest);
        EXPECT_EQ(autodetect_orv_base(), in(newer, "Orv Collection 8"));
    }
    {
        EnvGuard pf("ProgramFiles", without_vyr);
        EnvGuard w64("ProgramW6432", tmp_ / "missing");
        EnvGuard x86("ProgramFiles(x86)", newest);
        EXPECT_EQ(autodetect_orv_base(), in(newest, "Orv Collection 9"));
    }
    {
        const std::string no_candidate = make_programs("NoCandidate", {"Something"});
        EnvGuard pf("ProgramFiles", no_candidate);
        EnvGuard x86("ProgramFiles(x86)", older);
        EXPECT_EQ(autodetect_orv_base(), in(older, "Orv Collection 6"));
    }
}

}  // namespace
}  // namespace quenwick::core
