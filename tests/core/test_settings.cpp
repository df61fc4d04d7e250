// The settings store: the exact bytes of config.ini, the loading rules for
// hand-edited and legacy files, the detected installation recorded on a
// first start, and the data folder.
#include "core/settings.h"

#include "core/constants.h"
#include "core/unicode.h"
#include "programs_folder.h"
#include "support/data_folder_test.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <ostream>

namespace quenwick::core {

void PrintTo(const Settings& s, std::ostream* os) {
    *os << "{base=" << s.ORV_BASE_PATH.value_or("<absent>") << " plugin=" << s.ORV_PLUGIN
        << " exiftool=" << s.EXIFTOOL_PATH.value_or("<absent>") << " quality=" << s.JPEG_QUALITY
        << " srgb=" << s.CONVERT_TO_SRGB << " delete=" << s.DELETE_TIFF << " rename=" << s.RENAME_JPEG_ORV
        << " log=" << s.ENABLE_LOG << " lang=" << s.LANG << " disclaimer=" << s.DISCLAIMER_ACCEPTED
        << " ask=" << s.ASK_PLUGIN << "}";
}

namespace {

using test::EnvGuard;
using test::kLineEnd;
using test::TempDir;

class SettingsTest : public test::ProgramsFolderTest {
protected:
    void write_config(const std::string& text) { platform::write_file(config_path(), text); }
};

std::string lines(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts) {
        out += p;
        out += kLineEnd;
    }
    return out;
}

std::string default_file(std::string_view base) {
    return lines({"[settings]", "orv_base_path = " + std::string(base), "orv_plugin = Tinta Prismo",
                  "exiftool_path = ", "jpeg_quality = 96", "convert_to_srgb = true", "delete_tiff = true",
                  "rename_jpeg_orv = false", "enable_log = true", "language = en", "disclaimer_accepted = false",
                  "ask_plugin = true", ""});
}

TEST_F(SettingsTest, FirstStartWritesTheDefaultFileByteForByte) {
    ASSERT_FALSE(platform::exists(data_dir()));
    carica_config();
    EXPECT_EQ(settings(), Settings{});
    ASSERT_TRUE(platform::is_regular_file(config_path()));
    EXPECT_EQ(platform::read_file(config_path()), default_file(""));
#ifdef _WIN32
    EXPECT_NE(platform::read_file(config_path()).find("[settings]\r\norv_base_path = \r\n"), std::string::npos);
#endif
}

TEST_F(SettingsTest, FirstStartRecordsTheDetectedInstallation) {
    const std::string programs = make_programs("Programs", {"Orv Collection 7"});
    EnvGuard pf("ProgramFiles", programs);
    carica_config();
    const std::string expected = platform::join(platform::join(programs, "Vyr"), "Orv Collection 7");
    EXPECT_EQ(settings().ORV_BASE_PATH, expected);
    EXPECT_EQ(platform::read_file(config_path()), default_file(expected));
}

TEST_F(SettingsTest, SaveWritesEveryFieldAndDropsEverythingElse) {
    platform::create_directories(data_dir());
    write_config("; a comment\n[other]\nx = 1\n[settings]\norv_exe_path = /old/Lustra.exe\nunknown = 5\n");
    Settings& s = settings();
    s = Settings{};
    s.ORV_BASE_PATH = "/opt/orv";
    s.ORV_PLUGIN = "";
    s.EXIFTOOL_PATH = "";
    s.JPEG_QUALITY = -3;
    s.CONVERT_TO_SRGB = false;
    s.DELETE_TIFF = false;
    s.RENAME_JPEG_ORV = true;
    s.ENABLE_LOG = false;
    s.LANG = "";
    s.DISCLAIMER_ACCEPTED = true;
    s.ASK_PLUGIN = false;
    salva_config();
    EXPECT_EQ(platform::read_file(config_path()),
              lines({"[settings]", "orv_base_path = /opt/orv", "orv_plugin = Tinta Prismo", "exiftool_path = ",
                     "jpeg_quality = -3", "convert_to_srgb = false", "delete_tiff = false",
                     "rename_jpeg_orv = true", "enable_log = false", "language = en",
                     "disclaimer_accepted = true", "ask_plugin = false", ""}));
}

struct LoadCase {
    const char* name;
    std::string file;
    std::function<void(Settings&)> expect;  // applied to the defaults
};

TEST_F(SettingsTest, LoadingTableAppliesEachFieldsRuleAndFallback) {
    const LoadCase cases[] = {
        {"empty section", "[settings]\n", [](Settings&) {}},
        {"all keys set", "[settings]\norv_base_path = /b\norv_plugin = Lustra\nexiftool_path = /e/exiftool\n"
                         "jpeg_quality = 80\nconvert_to_srgb = false\ndelete_tiff = no\nrename_jpeg_orv = yes\n"
                         "enable_log = off\nlanguage = it\ndisclaimer_accepted = 1\nask_plugin = 0\n",
         [](Settings& s) {
             s.ORV_BASE_PATH = "/b", s.ORV_PLUGIN = "Lustra", s.EXIFTOOL_PATH = "/e/exiftool";
             s.JPEG_QUALITY = 80, s.CONVERT_TO_SRGB = false, s.DELETE_TIFF = false, s.RENAME_JPEG_ORV = true;
             s.ENABLE_LOG = false, s.LANG = "it", s.DISCLAIMER_ACCEPTED = true, s.ASK_PLUGIN = false;
         }},
        {"values and keys trimmed, keys in any case",
         "[settings]\n  ORV_Base_Path\t=   /with blank/  \nOrv_Plugin =  Mono Prismo \n",
         [](Settings& s) { s.ORV_BASE_PATH = "/with blank/", s.ORV_PLUGIN = "Mono Prismo"; }},
        {"empty paths are absent", "[settings]\norv_base_path =\nexiftool_path =    \n", [](Settings&) {}},
        {"plug-in name in other letter case", "[settings]\norv_plugin = lustra\n", [](Settings&) {}},
        {"unknown plug-in", "[settings]\norv_plugin = Orv\n", [](Settings&) {}},
        {"language in capitals", "[settings]\nlanguage = IT\n", [](Settings& s) { s.LANG = "it"; }},
        {"language without a table", "[settings]\nlanguage = fr\n", [](Settings&) {}},
        {"quality beyond 100 kept", "[settings]\njpeg_quality = 150\n", [](Settings& s) { s.JPEG_QUALITY = 150; }},
        {"negative quality kept", "[settings]\njpeg_quality = -3\n", [](Settings& s) { s.JPEG_QUALITY = -3; }},
        {"quality with plus sign", "[settings]\njpeg_quality = +7\n", [](Settings& s) { s.JPEG_QUALITY = 7; }},
        {"quality with decimal point", "[settings]\njpeg_quality = 90.5\n", [](Settings&) {}},
        {"quality as a word", "[settings]\njpeg_quality = high\n", [](Settings&) {}},
        {"quality with a unit", "[settings]\njpeg_quality = 90%\n", [](Settings&) {}},
        {"quality empty", "[settings]\njpeg_quality =\n", [](Settings&) {}},
        {"quality beyond int", "[settings]\njpeg_quality = 2147483648\n", [](Settings&) {}},
        {"quality at int minimum", "[settings]\njpeg_quality = -2147483648\n",
         [](Settings& s) { s.JPEG_QUALITY = INT_MIN; }},
        {"flags in capitals", "[settings]\nrename_jpeg_orv = YES\ndisclaimer_accepted = ON\nask_plugin = OFF\n",
         [](Settings& s) { s.RENAME_JPEG_ORV = true, s.DISCLAIMER_ACCEPTED = true, s.ASK_PLUGIN = false; }},
        {"Italian yes, accented and plain", "[settings]\nrename_jpeg_orv = S\xC3\x8C\ndisclaimer_accepted = si\n",
         [](Settings& s) { s.RENAME_JPEG_ORV = true, s.DISCLAIMER_ACCEPTED = true; }},
        {"unrecognised flag words", "[settings]\ndelete_tiff = maybe\nrename_jpeg_orv = maybe\n", [](Settings&) {}},
        {"empty flag", "[settings]\nenable_log =\n", [](Settings&) {}},
        {"section name letter case counts", "[Settings]\norv_plugin = Lustra\n", [](Settings&) {}},
        {"other sections ignored",
         "[other]\norv_plugin = Grana Prismo\n[settings]\norv_plugin = Lustra\n[more]\norv_plugin = Mono Prismo\n",
         [](Settings& s) { s.ORV_PLUGIN = "Lustra"; }},
        {"last of a repeated key wins", "[settings]\norv_plugin = Lustra\norv_plugin = Mono Prismo\n",
         [](Settings& s) { s.ORV_PLUGIN = "Mono Prismo"; }},
        {"comments and lines without equals sign",
         "; note\n[settings]\n# orv_plugin = Lustra\n; jpeg_quality = 10\njust words\n", [](Settings&) {}},
        {"value holding an equals sign", "[settings]\nexiftool_path = /a=b/exiftool\n",
         [](Settings& s) { s.EXIFTOOL_PATH = "/a=b/exiftool"; }},
        {"byte-order mark and CR LF", "\xEF\xBB\xBF[settings]\r\norv_plugin = Lustra\r\nlanguage = it\r\n",
         [](Settings& s) { s.ORV_PLUGIN = "Lustra", s.LANG = "it"; }},
        {"lone CR line ends", "[settings]\rorv_plugin = Lustra\rjpeg_quality = 50\r",
         [](Settings& s) { s.ORV_PLUGIN = "Lustra", s.JPEG_QUALITY = 50; }},
        {"no final line end", "[settings]\njpeg_quality = 51", [](Settings& s) { s.JPEG_QUALITY = 51; }},
        {"empty file", "", [](Settings&) {}},
    };
    platform::create_directories(data_dir());
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        write_config(c.file);
        settings() = Settings{};
        settings().LANG = "xx";  // the loader replaces the whole record
        carica_config();
        Settings expected;
        c.expect(expected);
        EXPECT_EQ(settings(), expected);
        EXPECT_EQ(platform::read_file(config_path()), c.file) << "the loader never rewrites an existing file";
    }
}

TEST_F(SettingsTest, FileWithoutTheSectionKeepsFallbacksSkipsDetectionAndStaysUnchanged) {
    const std::string programs = make_programs("Programs", {"Orv Collection 7"});
    EnvGuard pf("ProgramFiles", programs);
    platform::create_directories(data_dir());
    const std::string file = "[general]\norv_base_path = /x\njpeg_quality = 10\n";
    write_config(file);
    carica_config();
    EXPECT_EQ(settings(), Settings{});
    EXPECT_EQ(platform::read_file(config_path()), file);
}

#ifndef _WIN32
// config.ini linked to a device node (by someone who could write the data
// folder): read as a file without the section, and never replaced, so the
// node stays what it is, also when the settings are saved.
TEST_F(SettingsTest, ASettingsFileLinkedToADeviceNodeIsNeverReplaced) {
    const std::string programs = make_programs("Programs", {"Orv Collection 7"});
    EnvGuard pf("ProgramFiles", programs);
    platform::create_directories(data_dir());
    std::filesystem::create_symlink("/dev/null", test::fs_path(config_path()));
    carica_config();
    EXPECT_EQ(settings(), Settings{}) << "fallbacks, and no detection";
    settings().JPEG_QUALITY = 80;
    EXPECT_THROW(salva_config(), platform::FileSystemError);
    EXPECT_TRUE(std::filesystem::is_symlink(test::fs_path(config_path())));
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/null")) << "/dev/null was replaced";
}
#endif

TEST_F(SettingsTest, FileThatIsNotUtf8RaisesAnEncodingErrorNamingTheFile) {
    platform::create_directories(data_dir());
    const std::string file = "[settings]\norv_base_path = C:\\Foto\\Citt\xE0\n";  // Latin-1 "à"
    write_config(file);
    try {
        carica_config();
        FAIL() << "no error raised";
    } catch (const platform::Error& e) {
        EXPECT_EQ(e.kind(), "EncodingError");
        EXPECT_NE(std::string(e.what()).find(config_path()), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("0xE0"), std::string::npos) << e.what();
    }
    EXPECT_EQ(platform::read_file(config_path()), file);
}

TEST_F(SettingsTest, LegacyExecutablePathGivesBaseAndPluginUntilTheNextSaveDropsIt) {
    const std::string base = tmp_ / "Orv Collection 6";
    const std::string exe = platform::join(platform::join(base, "BIN"), "Grana Prismo 6.exe");
    platform::create_directories(data_dir());
    const std::string file = "[settings]\norv_plugin = Lustra\norv_exe_path = " + exe + "\n";
    write_config(file);
    carica_config();
    EXPECT_EQ(settings().ORV_BASE_PATH, base);
    EXPECT_EQ(settings().ORV_PLUGIN, "Grana Prismo");
    EXPECT_EQ(platform::read_file(config_path()), file);

    salva_config();
    const std::string saved = platform::read_file(config_path());
    EXPECT_NE(saved.find("orv_base_path = " + base + std::string(kLineEnd)), std::string::npos) << saved;
    EXPECT_NE(saved.find("orv_plugin = Grana Prismo"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("orv_exe_path"), std::string::npos) << saved;
}

TEST_F(SettingsTest, LegacyExecutablePathIsIgnoredBesideABaseFolder) {
    platform::create_directories(data_dir());
    write_config("[settings]\norv_base_path = /new\norv_plugin = Lustra\norv_exe_path = /old/bin/Mono Prismo.exe\n");
    carica_config();
    EXPECT_EQ(settings().ORV_BASE_PATH, "/new");
    EXPECT_EQ(settings().ORV_PLUGIN, "Lustra");

    write_config("[settings]\norv_exe_path =   \n");
    carica_config();
    EXPECT_EQ(settings(), Settings{});
}

TEST_F(SettingsTest, PathsWithSpecialAndNonAsciiCharactersRoundTrip) {
    carica_config();
    const std::string base = tmp_ / "100% \"Orv\" \\ C\xC3\xB2llezione \xCE\xA3 'x' ;#[y]";
    const std::string exiftool = tmp_ / "%USERPROFILE%\\exif = tool.exe";
    settings().ORV_BASE_PATH = base;
    settings().EXIFTOOL_PATH = exiftool;
    settings().ORV_PLUGIN = "Grana Prismo";
    settings().LANG = "it";
    const Settings saved = settings();
    salva_config();
    settings() = Settings{};
    carica_config();
    EXPECT_EQ(settings(), saved);
}

TEST_F(SettingsTest, SaveFailureReachesTheCallerAndKeepsTheOldFile) {
    carica_config();
    const std::string before = platform::read_file(config_path());
    // A folder in the place of config.ini: it can be neither read nor replaced.
    EnvGuard elsewhere("LOCALAPPDATA", tmp_ / "blocked");
    platform::create_directories(platform::join(platform::join(tmp_ / "blocked", "Quenwick"), CONFIG_FILE));
    EXPECT_THROW(salva_config(), platform::FileSystemError);
    EXPECT_THROW(carica_config(), platform::FileSystemError);  // no file and none can be created
    EXPECT_EQ(platform::read_file(config_path()), before);
}

TEST_F(SettingsTest, DataFolderComesFromLocalAppDataOrTheHomeFolder) {
    const std::string nested = platform::join(tmp_ / "deep", "er");
    {
        EnvGuard local("LOCALAPPDATA", nested);
        EXPECT_EQ(get_data_dir(), platform::join(nested, "Quenwick"));
        EXPECT_TRUE(platform::is_directory(platform::join(nested, "Quenwick")));
        EXPECT_EQ(get_data_dir(), platform::join(nested, "Quenwick")) << "an existing folder is no error";
        EXPECT_EQ(get_config_path(), platform::join(platform::join(nested, "Quenwick"), "config.ini"));
        EXPECT_EQ(get_log_path(), platform::join(platform::join(nested, "Quenwick"), "Quenwick.log"));
    }
    for (const std::optional<std::string>& unset_or_empty : {std::optional<std::string>(), std::optional<std::string>("")}) {
        const std::string home = tmp_ / "home";
        EnvGuard local("LOCALAPPDATA", unset_or_empty);
        EnvGuard posix_home("HOME", home);
#ifdef _WIN32
        EnvGuard profile("USERPROFILE", home);
#endif
        ASSERT_EQ(platform::home_dir(), home) << "the test must not reach the real home folder";
        EXPECT_EQ(get_data_dir(), platform::join(home, "Quenwick"));
        EXPECT_TRUE(platform::is_directory(platform::join(home, "Quenwick")));
    }
    {
        const std::string file = tmp_ / "a file";
        platform::write_file(file, "x");
        EnvGuard local("LOCALAPPDATA", file);
        EXPECT_THROW(get_data_dir(), platform::FileSystemError);
    }
}

TEST_F(SettingsTest, NonAsciiDataFolderHoldsTheSettingsFile) {
    const std::string local = tmp_ / "Dati utente \xC3\xA8 \xD0\x96";
    EnvGuard guard("LOCALAPPDATA", local);
    carica_config();
    EXPECT_TRUE(platform::is_regular_file(platform::join(platform::join(local, "Quenwick"), "config.ini")));
    settings().JPEG_QUALITY = 77;
    salva_config();
    settings() = Settings{};
    carica_config();
    EXPECT_EQ(settings().JPEG_QUALITY, 77);
}

// The scripts that set up a machine (the demo, the installer test, the
// screenshots) write the settings file with a shell helper, through the
// build's write_quenwick_config; it must write the bytes the program writes.
// The scripts run on the build machine only.
#ifndef _WIN32
TEST_F(SettingsTest, TheScriptsHelperWritesTheFileTheProgramWrites) {
    const std::string kWriter = QUENWICK_BINARY_DIR "/bin/write_quenwick_config";
    const std::string file = tmp_ / platform::join("made by the script", "config.ini");
    const platform::CapturedRun run = platform::run_captured(
        {"/bin/bash", "-c",
         "QUENWICK_CONFIG_WRITER=\"$1\" && source \"$0\" && write_quenwick_config \"$2\" \"$3\" jpeg_quality=-3 "
         "'exiftool_path=/e/100% \"x\" \\ \xC3\xA8' ask_plugin=false ask_plugin=true",
         QUENWICK_SOURCE_DIR "/scripts/lib/config.sh", kWriter, file, "orv_base_path=/opt/Orv = 7"},
        std::chrono::seconds(60));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    Settings expected;
    expected.ORV_BASE_PATH = "/opt/Orv = 7";
    expected.EXIFTOOL_PATH = "/e/100% \"x\" \\ \xC3\xA8";
    expected.JPEG_QUALITY = -3;
    expected.DISCLAIMER_ACCEPTED = true;
    EXPECT_EQ(platform::read_file(file), config_text(expected));

    const platform::CapturedRun unknown = platform::run_captured(
        {"/bin/bash", "-c",
         "QUENWICK_CONFIG_WRITER=\"$1\" && source \"$0\" && write_quenwick_config \"$2\" orv_exe_path=/x",
         QUENWICK_SOURCE_DIR "/scripts/lib/config.sh", kWriter, tmp_ / "unknown.ini"},
        std::chrono::seconds(60));
    EXPECT_NE(unknown.exit_code, 0);
    EXPECT_NE(unknown.err.find("unknown key orv_exe_path"), std::string::npos) << unknown.err;
    EXPECT_FALSE(platform::exists(tmp_ / "unknown.ini")) << "nothing is written";

    // As a Windows machine has it.
    const std::string windows = tmp_ / "windows.ini";
    const platform::CapturedRun crlf = platform::run_captured(
        {"/bin/bash", "-c", "QUENWICK_CONFIG_WRITER=\"$1\" && source \"$0\" && write_quenwick_config --crlf \"$2\"",
         QUENWICK_SOURCE_DIR "/scripts/lib/config.sh", kWriter, windows},
        std::chrono::seconds(60));
    ASSERT_EQ(crlf.exit_code, 0) << crlf.err;
    Settings accepted;
    accepted.DISCLAIMER_ACCEPTED = true;
    EXPECT_EQ(platform::read_file(windows), to_crlf(config_text(accepted)));
}
#endif

TEST(AppFolder, IsTheFolderOfTheRunningExecutable) {
    const std::string dir = get_app_dir();
    EXPECT_TRUE(platform::is_directory(dir));
    EXPECT_TRUE(platform::is_regular_file(platform::join(dir, platform::file_name(platform::executable_path()))));
}

TEST(ParseBool, WordsAndFallbacks) {
    const struct {
        std::optional<std::string> value;
        bool fallback, expected;
    } cases[] = {
        {std::nullopt, true, true},   {std::nullopt, false, false}, {"1", false, true},
        {"TRUE", false, true},        {" Yes ", false, true},       {"on", false, true},
        {"si", false, true},          {"S\xC3\xAC", false, true},   {"s\xC3\xAC", false, true},
        {"0", true, false},           {"False", true, false},       {"NO", true, false},
        {"\toff\r", true, false},     {"", true, true},             {"", false, false},
        {"2", false, false},          {"y", true, true},            {"s\xC3\xAD", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<absent>") + (c.fallback ? " / fallback yes" : " / fallback no"));
        EXPECT_EQ(_parse_bool(c.value, c.fallback), c.expected);
    }
}

TEST(ParseInt, WholeTextMustBeASignedDecimalNumber) {
    const struct {
        std::optional<std::string> value;
        int expected;
    } cases[] = {
        {std::nullopt, 42}, {"7", 7},        {" -12 ", -12},     {"+0", 0},          {"007", 7},
        {"", 42},           {"-", 42},       {"+-1", 42},        {"1.5", 42},        {"1e3", 42},
        {"12px", 42},       {"0x10", 42},    {"1 2", 42},        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},            {"2147483648", 42}, {"-2147483649", 42},
        {"99999999999999999999999", 42},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<absent>"));
        EXPECT_EQ(_parse_int(c.value, 42), c.expected);
    }
}

TEST(ReadQuality, TakesTheWholeNumberOfTheTextClampedTo1To100) {
    struct Case {
        std::string text;
        int quality;
    };
    const std::vector<Case> cases = {
        {"96", 96},    {"150", 100}, {"100", 100},   {"1", 1},      {"0", 1},     {"-5", 1},   {"85.5", 85},
        {"85.9", 85},  {"0.5", 1},   {" 42 ", 42},   {"+7", 7},     {"1e2", 100}, {"abc", 96}, {"", 96},
        {"12abc", 96}, {"nan", 96},  {"1e400", 100}, {"-1e400", 1}, {"85,5", 96}, {"+-5", 96},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.text + "'");
        EXPECT_EQ(read_quality(c.text), c.quality);
    }
}

}  // namespace
}  // namespace quenwick::core
