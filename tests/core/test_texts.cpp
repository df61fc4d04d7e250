// The text tables and the lookup: both languages complete and exact, the
// language read at every lookup, and the fallbacks and placeholder rules
// that keep a lookup from ever failing.
#include "core/settings.h"
#include "core/texts.h"
#include "support/data_folder_test.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>

namespace quenwick::core {
namespace {

class TextsTest : public test::DataFolderTest {};

std::set<std::string> keys_of(const TextTable& table) {
    std::set<std::string> keys;
    for (const auto& entry : table) keys.insert(entry.first);
    return keys;
}

TEST_F(TextsTest, BothLanguagesHaveTheSameKeys) {
    ASSERT_NE(TRANSLATIONS("en"), nullptr);
    ASSERT_NE(TRANSLATIONS("it"), nullptr);
    EXPECT_EQ(TRANSLATIONS("fr"), nullptr);
    EXPECT_EQ(TRANSLATIONS("EN"), nullptr);
    EXPECT_EQ(keys_of(*TRANSLATIONS("en")), keys_of(*TRANSLATIONS("it")));
    for (const Language& language : LANGUAGES) EXPECT_NE(TRANSLATIONS(language.code), nullptr) << language.code;
    for (const char* same : {"plugin_label", "ok", "about_dev"})
        EXPECT_EQ(TRANSLATIONS("en")->at(same), TRANSLATIONS("it")->at(same)) << same;
}

// The keys the sources look up, where they do it; made from the sources at
// build time (text_keys.cmake), so that a key used without a text fails here
// rather than showing the user the bare key.
struct KeyUse {
    const char* key;
    const char* where;
};
const KeyUse kKeysInUse[] = {
#include "text_keys_in_use.inc"
};

TEST_F(TextsTest, EveryKeyTheCodeLooksUpHasATextInEveryLanguage) {
    ASSERT_GT(std::size(kKeysInUse), 0u) << "the scan of the sources found no look-up at all";
    for (const Language& language : LANGUAGES) {
        const TextTable* table = TRANSLATIONS(language.code);
        ASSERT_NE(table, nullptr) << language.code;
        for (const KeyUse& use : kKeysInUse)
            EXPECT_TRUE(table->contains(use.key)) << language.code << ": no text for \"" << use.key << "\", used at "
                                                 << use.where;
    }
}

TEST_F(TextsTest, SampleTextsAreExactInBothLanguages) {
    struct Case {
        const char* lang;
        const char* key;
        std::string text;
    };
    const Case cases[] = {
        {"en", "title", "Quenwick - Settings"},
        {"it", "title", "Quenwick - Configurazione"},
        {"it", "quality_label", "Qualit\xC3\xA0 JPEG:"},
        {"it", "save", "Salva"},
        {"it", "plugin_label", "Plugin:"},
        {"en", "about_dev", "\xC2\xA9 2026\xE2\x80\x93""2027 Quenwick"},
        {"en", "status_base_invalid", "\xE2\x9A\xA0 Invalid base folder."},
        {"it", "err_missing_tag", "Orv ha salvato il TIFF ma manca il tag Vyr 65006."},
        {"en", "err_exiftool_not_found",
         "ExifTool not found.\nPut exiftool.exe next to Quenwick\nor set the ExifTool path."},
        {"it", "err_delete_locked",
         "JPEG e JSON sono stati creati correttamente, ma il TIFF\nnon pu\xC3\xB2 essere cancellato perch\xC3\xA9 "
         "\xC3\xA8 in uso da un altro\nprogramma (es. ACDSee che lo indicizza, o Vyr Darvello):\n{0}\n\n"
         "Puoi cancellare il TIFF manualmente."},
        {"en", "disclaimer_body",
         "Quenwick reads and writes data inside Vyr/Orv TIFF files using a format determined through reverse "
         "engineering. This format is not documented or supported by Vyr.\n\nAs a result:\n"
         "\xE2\x80\xA2  There is no guarantee that the presets and files produced by Quenwick will remain usable or "
         "re-editable in the future.\n"
         "\xE2\x80\xA2  Future updates of the Orv Collection or Vyr Darvello may change the file format and stop "
         "Quenwick from working correctly.\n"
         "\xE2\x80\xA2  Always keep your own backups of important original images.\n\n"
         "Quenwick is provided \"as is\", without warranty of any kind, express or implied, and without any "
         "guarantee of fitness for a particular purpose. You use it entirely at your own risk.\n\n"
         "By clicking \"I Accept\" you acknowledge and agree to these terms."},
        {"it", "disclaimer_body",
         "Quenwick legge e scrive dati all'interno dei file TIFF Vyr/Orv usando un formato ricavato tramite reverse "
         "engineering. Questo formato non \xC3\xA8 documentato n\xC3\xA9 supportato da Vyr.\n\nDi conseguenza:\n"
         "\xE2\x80\xA2  Non c'\xC3\xA8 alcuna garanzia che i preset e i file prodotti da Quenwick restino "
         "utilizzabili o ri-modificabili in futuro.\n"
         "\xE2\x80\xA2  Futuri aggiornamenti della Orv Collection o di Vyr Darvello potrebbero cambiare il formato "
         "dei file e impedire il corretto funzionamento di Quenwick.\n"
         "\xE2\x80\xA2  Mantieni sempre copie di backup delle immagini originali importanti.\n\n"
         "Quenwick \xC3\xA8 fornito \"cos\xC3\xAC com'\xC3\xA8\", senza garanzie di alcun tipo, esplicite o "
         "implicite, e senza alcuna garanzia di idoneit\xC3\xA0 a uno scopo specifico. L'uso \xC3\xA8 interamente a "
         "tuo rischio.\n\nCliccando \"Accetto\" dichiari di aver compreso e di accettare queste condizioni."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lang) + " " + c.key);
        settings().LANG = c.lang;
        EXPECT_EQ(t(c.key), c.text);
    }
}

TEST_F(TextsTest, LanguageIsReadAtEveryLookup) {
    settings().LANG = "it";
    EXPECT_EQ(t("cancel"), "Annulla");
    settings().LANG = "en";
    EXPECT_EQ(t("cancel"), "Cancel");
}

TEST_F(TextsTest, UnknownLanguageGivesEnglishAndUnknownKeyGivesTheKey) {
    settings().LANG = "fr";
    for (const auto& [key, english] : *TRANSLATIONS("en")) EXPECT_EQ(t(key), english) << key;
    settings().LANG = "it";
    EXPECT_EQ(t("no_such_key"), "no_such_key");
    EXPECT_EQ(t("no_such_key", "argument"), "no_such_key");
    EXPECT_EQ(t("no_such_key {0}", "argument"), "no_such_key argument");
}

TEST_F(TextsTest, ArgumentsFillPlaceholdersAndLineBreaksStay) {
    EXPECT_EQ(t("status_exe_not_found", "Lustra"), "\xE2\x9A\xA0 Executable for 'Lustra' not found in the folder.");
    EXPECT_EQ(t("help_missing"), "Help file not found:\n{0}");  // no argument: placeholder kept
    EXPECT_EQ(t("ok", "ignored"), "OK");
    EXPECT_EQ(t("err_save_config", "a", "extra"), "Cannot save the configuration:\na");
    EXPECT_EQ(t("err_unexpected", std::runtime_error("disk full")), "Unexpected error:\ndisk full");
    // A path is put in unchanged, braces and backslashes included.
    EXPECT_EQ(t("err_file_not_found", "C:\\{1}\\img.tif"), "File not found:\nC:\\{1}\\img.tif");

    EXPECT_EQ(t("err_tiff_locked", "IMG_1.tif"),
              "Cannot write the TIFF:\nIMG_1.tif\n\nThe file is in use by another program.\n"
              "Close Vyr Darvello (or whatever has the image open) and try again.");
    settings().LANG = "it";
    EXPECT_EQ(t("err_jpeg", "boom"), "Errore in conversione JPEG:\nboom");
}

// An unknown key is its own text, which lets the placeholder rules be tried
// on texts the tables do not hold.
TEST_F(TextsTest, PlaceholderNamingAMissingArgumentLeavesTheWholeTextUnfilled) {
    const struct {
        const char* text;
        std::vector<std::string> args;
        const char* expected;
    } cases[] = {
        {"{0} and {1}", {"a"}, "{0} and {1}"},
        {"{0} and {1}", {"a", "b"}, "a and b"},
        {"{1}{0}{1}", {"x", "y"}, "yxy"},
        {"{0} {x} {} {01}", {"a", "b"}, "a {x} {} b"},
        {"{99999999999999999999999}", {"a"}, "{99999999999999999999999}"},
        {"{0", {"a"}, "{0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(t(c.text, c.args), c.expected);
    }
}

}  // namespace
}  // namespace quenwick::core
