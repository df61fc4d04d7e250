// The settings window with real widgets on the offscreen platform: what it
// shows, the status line, the language switch, Save with its clamping and its
// failure, Cancel, and the pickers.
#include "core/log.h"
#include "core/settings.h"
#include "core/texts.h"
#include "platform/platform.h"
#include "ui/about.h"
#include "ui/settings_window.h"
#include "ui_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace quenwick {
namespace {

using test::read_file_or_empty;
using test::RecordingDesktop;
using test::text_of;
using test::wait_until;
using test::with_line_ends;
using ui::PluginSearch;
using ui::SettingsWindow;

class SettingsWindowTest : public test::WindowTest {
protected:
    // A base folder holding bin/Orv 7 Tinta Prismo.exe.
    std::string make_base() {
        const std::string base = tmp_ / "Orv Collection 7";
        platform::create_directories(platform::join(base, "bin"));
        platform::write_file(platform::join(platform::join(base, "bin"), "Orv 7 Tinta Prismo.exe"), "MZ");
        return base;
    }
    static std::string status_colour(const SettingsWindow& w) {
        return w.status_label()->palette().color(QPalette::WindowText).name().toStdString();
    }
    static void choose_language(SettingsWindow& w, int index) {
        w.language_list()->setCurrentIndex(index);
        emit w.language_list()->activated(index);
    }
    // Long enough for any look-up of a small folder to answer within the
    // refresh, however busy the machine: the line is then filled at once.
    static constexpr std::chrono::minutes kWaitAnyTime{1};
    // No wait at all: every look-up goes on in the background.
    static constexpr std::chrono::milliseconds kInBackground{0};
    // The status line once the look-up for the current texts has answered.
    static std::string settled_status(const SettingsWindow& w) {
        EXPECT_TRUE(wait_until([&] { return !w.status_pending(); }));
        return w.status_label()->text().toStdString();
    }

    // A fixture member outlives the windows that the tests build on their stack.
    RecordingDesktop desktop;
};

// ---- what the window shows -----------------------------------------------

TEST_F(SettingsWindowTest, WidgetsStartFromTheSettings) {
    core::Settings& s = core::settings();
    s.ORV_BASE_PATH = "/nowhere/Orv";
    s.ORV_PLUGIN = "Grana Prismo";
    s.EXIFTOOL_PATH = "/opt/exiftool/exiftool";
    s.JPEG_QUALITY = 80;
    s.CONVERT_TO_SRGB = false;
    s.DELETE_TIFF = true;
    s.RENAME_JPEG_ORV = true;
    s.ENABLE_LOG = false;
    s.ASK_PLUGIN = false;
    s.LANG = "it";

    // Built after the settings are filled, because the widgets take their start values from them.
    SettingsWindow w(desktop);
    EXPECT_EQ(w.base_edit()->text().toStdString(), "/nowhere/Orv");
    EXPECT_EQ(w.plugin_choice(), "Grana Prismo");
    ASSERT_EQ(w.plugin_buttons().size(), 4u);
    const std::vector<std::string> names = {"Tinta Prismo", "Mono Prismo", "Grana Prismo", "Lustra"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(w.plugin_buttons()[i]->text().toStdString(), names[i]);
        // Exactly one plug-in button is on: the third, whose name was set above.
        EXPECT_EQ(w.plugin_buttons()[i]->isChecked(), i == 2);
    }
    EXPECT_EQ(w.exif_edit()->text().toStdString(), "/opt/exiftool/exiftool");
    EXPECT_EQ(w.quality_box()->value(), 80);
    EXPECT_EQ(w.quality_box()->minimum(), 1);
    EXPECT_EQ(w.quality_box()->maximum(), 100);
    EXPECT_EQ(w.quality_box()->singleStep(), 1);
    EXPECT_FALSE(w.srgb_box()->isChecked());
    EXPECT_TRUE(w.delete_tiff_box()->isChecked());
    EXPECT_TRUE(w.rename_jpeg_box()->isChecked());
    EXPECT_FALSE(w.log_box()->isChecked());
    EXPECT_FALSE(w.ask_plugin_box()->isChecked());
    ASSERT_EQ(w.language_list()->count(), 2);
    EXPECT_EQ(w.language_list()->itemText(0).toStdString(), "English");
    EXPECT_EQ(w.language_list()->itemText(1).toStdString(), "Italiano");
    EXPECT_EQ(w.language_list()->currentIndex(), 1);
    EXPECT_FALSE(w.language_list()->isEditable());
}

TEST_F(SettingsWindowTest, AbsentValuesStartAsEmptyTextsTheDefaultPluginAndEnglish) {
    // An empty plug-in name falls back to the first plug-in, and the unknown language code below
    // falls back to the first list entry.
    core::settings().ORV_PLUGIN = "";
    core::settings().LANG = "xx";
    SettingsWindow w(desktop);
    EXPECT_TRUE(w.base_edit()->text().isEmpty());
    EXPECT_TRUE(w.exif_edit()->text().isEmpty());
    EXPECT_EQ(w.plugin_choice(), "Tinta Prismo");
    EXPECT_TRUE(w.plugin_buttons()[0]->isChecked());
    EXPECT_EQ(w.language_list()->currentIndex(), 0);
}

TEST_F(SettingsWindowTest, EntriesSpinBoxAndListAreSizedInCharacters) {
    SettingsWindow w(desktop);
    w.show();
    // The width of a "0" is the unit for the checks below. At 8 pixels, an entry for 52 characters
    // is at least 416 wide.
    const int zero = w.fontMetrics().horizontalAdvance(QLatin1Char('0'));
    EXPECT_GE(w.base_edit()->width(), 52 * zero);
    EXPECT_GE(w.exif_edit()->width(), 52 * zero);
    EXPECT_GE(w.quality_box()->width(), 6 * zero);
    // The upper limits catch a box or list that the layout has stretched towards the width of the
    // entries.
    EXPECT_LT(w.quality_box()->width(), 14 * zero);
    EXPECT_GE(w.language_list()->width(), 14 * zero);
    EXPECT_LT(w.language_list()->width(), 52 * zero);
    // Fixed size: the user cannot resize it either way.
    EXPECT_EQ(w.minimumSize(), w.maximumSize());
}

// The seventeen relabelled widgets with their English and Italian texts.
struct Label {
    // Finds the widget in a given window, so the table can be built before there is one.
    std::function<QWidget*(const SettingsWindow&)> widget;
    std::string key;
    std::string english;
    std::string italian;
};

// Row i describes entry i of relabel_list(), so the order matters. Labels without an accessor of
// their own are reached through their index (0, 2, 3, 5 and 12), and a row inserted before one of
// them shifts its index.
std::vector<Label> relabel_table() {
    return {
        {[](auto& w) { return w.relabel_list()[0].widget; }, "orv_base_label", "Orv Collection base folder:",
         "Cartella base Orv Collection:"},
        {[](auto& w) { return w.base_browse_button(); }, "browse", "Browse...", "Sfoglia..."},
        {[](auto& w) { return w.relabel_list()[2].widget; }, "plugin_label", "Plugin:", "Plugin:"},
        {[](auto& w) { return w.relabel_list()[3].widget; }, "exif_label", "ExifTool path (empty = Quenwick folder):",
         "Percorso ExifTool (vuoto = cartella di Quenwick):"},
        {[](auto& w) { return w.exif_browse_button(); }, "browse", "Browse...", "Sfoglia..."},
        {[](auto& w) { return w.relabel_list()[5].widget; }, "quality_label", "JPEG quality:", "Qualità JPEG:"},
        {[](auto& w) { return w.ask_plugin_box(); }, "ask_plugin", "Ask/detect which plugin to use on each launch",
         "Chiedi/rileva quale plugin usare a ogni lancio"},
        {[](auto& w) { return w.srgb_box(); }, "srgb", "Convert to sRGB", "Converti in sRGB"},
        {[](auto& w) { return w.delete_tiff_box(); }, "delete_tiff", "Delete the TIFF after conversion",
         "Cancella il TIFF dopo la conversione"},
        {[](auto& w) { return w.rename_jpeg_box(); }, "rename_jpeg_orv", "Rename the JPEG adding the _ORV suffix",
         "Rinomina il JPEG aggiungendo il suffisso _ORV"},
        {[](auto& w) { return w.log_box(); }, "gen_log", "Generate log", "Genera log"},
        {[](auto& w) { return w.open_log_button(); }, "open_log", "Open log", "Apri log"},
        {[](auto& w) { return w.relabel_list()[12].widget; }, "language_label", "Language:", "Lingua:"},
        {[](auto& w) { return w.about_button(); }, "about", "About", "Informazioni"},
        {[](auto& w) { return w.help_button(); }, "help", "Help", "Guida"},
        {[](auto& w) { return w.save_button(); }, "save", "Save", "Salva"},
        {[](auto& w) { return w.cancel_button(); }, "cancel", "Cancel", "Annulla"},
    };
}

TEST_F(SettingsWindowTest, RelabelListHoldsTheSeventeenWidgetsInOrder) {
    SettingsWindow w(desktop);
    const std::vector<Label> table = relabel_table();
    // The sizes must agree before the loop, which indexes both lists.
    ASSERT_EQ(w.relabel_list().size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].key);
        EXPECT_EQ(w.relabel_list()[i].key, table[i].key);
        EXPECT_EQ(w.relabel_list()[i].widget, table[i].widget(w));
    }
}

TEST_F(SettingsWindowTest, LanguageSwitchRelabelsEverythingAtOnceAndWritesNothing) {
    // Saved first so that there is a file to compare with; the switch and Cancel must both leave
    // its content alone.
    core::salva_config();
    const std::string before = read_file_or_empty(config_path());
    SettingsWindow w(desktop);
    w.show();
    EXPECT_EQ(w.windowTitle().toStdString(), "Quenwick - Settings");
    for (const Label& l : relabel_table()) {
        SCOPED_TRACE(l.key);
        EXPECT_EQ(text_of(l.widget(w)), l.english);
    }
    // Read without waiting for a look-up: with an empty base folder the answer has to be there as
    // soon as the window is built.
    EXPECT_EQ(w.status_label()->text().toStdString(), "⚠ Invalid base folder.");

    choose_language(w, 1);
    EXPECT_EQ(core::settings().LANG, "it");
    EXPECT_EQ(core::t("save"), "Salva");
    EXPECT_EQ(w.windowTitle().toStdString(), "Quenwick - Configurazione");
    for (const Label& l : relabel_table()) {
        SCOPED_TRACE(l.key);
        EXPECT_EQ(text_of(l.widget(w)), l.italian);
    }
    EXPECT_EQ(w.status_label()->text().toStdString(), "⚠ Cartella base non valida.");
    // Plug-in and language names are never translated.
    EXPECT_EQ(w.plugin_buttons()[3]->text().toStdString(), "Lustra");
    EXPECT_EQ(w.language_list()->itemText(1).toStdString(), "Italiano");

    // Choosing the language already shown runs the switch again.
    core::settings().LANG = "en";
    // Index 1 is already current, so just the activated() signal tells the window, and that has to
    // be enough to set the language again.
    choose_language(w, 1);
    EXPECT_EQ(core::settings().LANG, "it");

    w.cancel_button()->click();
    EXPECT_EQ(read_file_or_empty(config_path()), before);
    // Cancel does not take the language switch back in memory; it only leaves the file as it was.
    EXPECT_EQ(core::settings().LANG, "it");
}

TEST_F(SettingsWindowTest, ButtonsAreNeverDefaultAndEnterOrEscapeDoNothing) {
    core::salva_config();
    const std::string before = read_file_or_empty(config_path());
    SettingsWindow w(desktop);
    QSignalSpy closed(&w, &SettingsWindow::closed);
    w.show();
    for (QPushButton* b : w.findChildren<QPushButton*>()) {
        SCOPED_TRACE(text_of(b));
        // In a dialog, Enter would press an auto-default button, and here that could save or close
        // by accident.
        EXPECT_FALSE(b->autoDefault());
        EXPECT_FALSE(b->isDefault());
    }
    const std::vector<QWidget*> targets = {&w, w.base_edit(), w.exif_edit(), w.save_button(), w.cancel_button()};
    for (QWidget* target : targets) {
        // With the focus moved first, each key takes the path it would take from a user, through
        // an entry, a button or the window itself.
        target->setFocus();
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) QTest::keyClick(target, key);
    }
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(closed.count(), 0);
    EXPECT_EQ(read_file_or_empty(config_path()), before);
}

TEST_F(SettingsWindowTest, EveryButtonKeepsItsTextClearOfItsFrameInBothLanguages) {
    for (int language : {0, 1}) {
        SCOPED_TRACE(language);
        SettingsWindow w(desktop);
        choose_language(w, language);
        w.show();
        for (QPushButton* b : w.findChildren<QPushButton*>()) {
            SCOPED_TRACE(text_of(b));
            // TextShowMnemonic measures the text as drawn, without the "&" that marks a shortcut.
            // What is left of the button's width must cover the padding on both sides.
            const int text = b->fontMetrics().size(Qt::TextShowMnemonic, b->text()).width();
            EXPECT_GE(b->width() - text, 2 * ui::kButtonPadding);
        }
    }
}

// ---- the status line ------------------------------------------------------

TEST_F(SettingsWindowTest, StatusLineTellsWhetherThePluginCanBeFound) {
    const std::string base = make_base();
    const std::string a_file = tmp_ / "plain.txt";
    platform::write_file(a_file, "x");
    struct Case {
        std::string name;
        std::string base_text;
        std::string plugin;
        std::string text;
        std::string colour;
    };
    const std::vector<Case> cases = {
        {"empty text", "", "Tinta Prismo", "⚠ Invalid base folder.", "#aa0000"},
        {"blanks only", "   ", "Tinta Prismo", "⚠ Invalid base folder.", "#aa0000"},
        {"a file", a_file, "Tinta Prismo", "⚠ Invalid base folder.", "#aa0000"},
        {"missing folder", tmp_ / "absent", "Tinta Prismo", "⚠ Invalid base folder.", "#aa0000"},
        {"found", base, "Tinta Prismo", "✓ Orv 7 Tinta Prismo.exe", "#007700"},
        {"found behind blanks", "  " + base + "\t", "Tinta Prismo", "✓ Orv 7 Tinta Prismo.exe", "#007700"},
        {"not found", base, "Lustra", "⚠ Executable for 'Lustra' not found in the folder.", "#aa0000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core::settings().ORV_BASE_PATH = c.base_text;
        core::settings().ORV_PLUGIN = c.plugin;
        SettingsWindow w(desktop, kWaitAnyTime);
        w.show();
        // There as the window shows, without one event served.
        EXPECT_FALSE(w.status_pending());
        EXPECT_EQ(w.status_label()->text().toStdString(), c.text);
        EXPECT_EQ(status_colour(w), c.colour);
    }
}

TEST_F(SettingsWindowTest, StatusLineFollowsTypingPluginChoiceAndLanguage) {
    const std::string base = make_base();
    const auto now = [](const SettingsWindow& w) { return w.status_label()->text().toStdString(); };
    SettingsWindow w(desktop, kWaitAnyTime);
    w.show();
    EXPECT_EQ(status_colour(w), "#aa0000");

    // Each keystroke refreshes at once: the path is a folder only once complete.
    w.base_edit()->setText(QString::fromStdString(tmp_.path() + "/Orv"));
    w.base_edit()->setFocus();
    w.base_edit()->end(false);
    QTest::keyClicks(w.base_edit(), " Collection ");
    EXPECT_EQ(now(w), "⚠ Invalid base folder.");
    QTest::keyClick(w.base_edit(), Qt::Key_7);
    EXPECT_EQ(now(w), "✓ Orv 7 Tinta Prismo.exe");
    EXPECT_EQ(status_colour(w), "#007700");

    w.plugin_buttons()[1]->click();
    EXPECT_EQ(w.plugin_choice(), "Mono Prismo");
    EXPECT_EQ(now(w), "⚠ Executable for 'Mono Prismo' not found in the folder.");
    EXPECT_EQ(status_colour(w), "#aa0000");

    choose_language(w, 1);
    EXPECT_EQ(now(w), "⚠ Eseguibile per 'Mono Prismo' non trovato nella cartella.");

    // An executable that appears is seen at the next refresh: nothing is cached.
    platform::write_file(platform::join(platform::join(base, "bin"), "Orv 7 Mono Prismo.exe"), "MZ");
    w.plugin_buttons()[0]->click();
    w.plugin_buttons()[1]->click();
    EXPECT_EQ(now(w), "✓ Orv 7 Mono Prismo.exe");
}

// ---- the look-up in the background ---------------------------------------

// Tens of thousands of folders, with one plug-in deep inside, so that the
// look-up has to walk them all.
class BigTreeTest : public SettingsWindowTest {
protected:
    // Each test runs in a process of its own, and under Wine making and
    // removing 27,930 folders takes half a minute: the tree is made once, in
    // the build folder, and kept there. It is made under a name of its own
    // and renamed into place whole, so a test that finds it finds all of it,
    // and of two tests that make it at once, one keeps its tree.
    static void SetUpTestSuite() {
        tree_ = platform::join(QUENWICK_BINARY_DIR, "big_tree_30x30x30");
        // A tree from an earlier test or run is used as it stands.
        if (platform::is_directory(tree_)) return;
        const std::string making = tree_ + "." + platform::random_name();
        // One mkdir per folder: the tree takes a second to make, not twenty.
        const auto folder = [](const std::string& path) { std::filesystem::create_directory(test::fs_path(path)); };
        folder(making);
        // Three levels of 30 give 30 + 900 + 27,000 = 27,930 folders below the top one.
        for (int a = 0; a < 30; ++a) {
            const std::string pa = platform::join(making, name(a));
            folder(pa);
            for (int b = 0; b < 30; ++b) {
                const std::string pb = platform::join(pa, name(b));
                folder(pb);
                for (int c = 0; c < 30; ++c) folder(platform::join(pb, name(c)));
            }
        }
        // The one executable lies at d17/d5/d29, on the lowest level. It is written before the
        // rename, so a tree under its final name always has it.
        platform::write_file(
            platform::join(making, name(17) + sep() + name(5) + sep() + name(29) + sep() + "Orv 7 Tinta Prismo.exe"),
            "MZ");
        std::error_code taken;
        // With an error code the rename reports a failure instead of throwing. It fails when
        // another test has put its own tree there meanwhile, since that folder is not empty.
        std::filesystem::rename(test::fs_path(making), test::fs_path(tree_), taken);
        // The tree that came second is thrown away. The error code is passed again so that a
        // failed removal does not throw either.
        if (taken) std::filesystem::remove_all(test::fs_path(making), taken);
        // Whichever test's tree won, there has to be one now.
        ASSERT_TRUE(platform::is_directory(tree_));
    }
    void TearDown() override {
        // No look-up outlives its test, so none runs into the next one.
        EXPECT_TRUE(wait_until([] { return PluginSearch::threads_running() == 0; }));
        SettingsWindowTest::TearDown();
    }

    static std::string tree() { return tree_; }
    static std::string sep() { return std::string(1, platform::kSeparator); }
    static std::string name(int n) { return "d" + std::to_string(n); }
    // Types the last component of `path` into the entry, its folder already there.
    static void type_path(SettingsWindow& w, const std::string& path) {
        // Setting the parent folder is a change of text in itself; each key after it is another.
        // For tree() that is the separator and 17 characters, so 18 keystrokes.
        w.base_edit()->setText(QString::fromStdString(platform::parent_path(path)));
        w.base_edit()->setFocus();
        w.base_edit()->end(false);
        QTest::keyClicks(w.base_edit(), QString::fromStdString(sep() + platform::file_name(path)));
    }

    // Waits for the look-up threads without serving events, so that an
    // answer they sent stays queued.
    static bool threads_ended_unserved() {
        // Polls once a millisecond and gives up after 30,000 rounds, at least 30 seconds, in which
        // case the result is false.
        for (int i = 0; i < 30000 && PluginSearch::threads_running() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return PluginSearch::threads_running() == 0;
    }

    // Static because SetUpTestSuite, which fills it, runs without a fixture object.
    static std::string tree_;
};
std::string BigTreeTest::tree_;

// Holds every look-up at PluginSearch's gate, before it touches the disk,
// until the test opens it. Were the window to wait for a held look-up, the
// gate would open by itself after a minute, and the test would fail on
// is_shut() instead of hanging.
class HeldLookUps {
public:
    // The thread sleeps until it is asked to stop or a minute has passed, and opens the gate in
    // either case. Destroying a jthread asks it to stop and joins it, so the end of this object's
    // life lets the held look-ups go.
    HeldLookUps()
        : release_([this](std::stop_token stop) {
              // The mutex guards nothing shared; waiting on a condition variable simply needs a
              // held lock. The condition is always false, so just the stop request or the time
              // limit ends the wait.
              std::mutex lock;
              std::unique_lock<std::mutex> hold(lock);
              std::condition_variable_any().wait_for(hold, stop, std::chrono::minutes(1), [] { return false; });
              gate_.open();
          }) {}
    PluginSearch::Gate& gate() { return gate_; }

private:
    // Declared before the thread, so it exists when the thread starts and is destroyed only after
    // the thread has been joined.
    PluginSearch::Gate gate_;
    std::jthread release_;
};

TEST_F(SettingsWindowTest, ALookUpLongerThanTheWaitGoesOnInTheBackgroundUnderANeutralLine) {
    core::settings().ORV_BASE_PATH = make_base();
    struct Case {
        std::string lang;
        std::string searching;
    };
    for (const Case& c : {Case{"en", "Searching the folder…"}, Case{"it", "Ricerca nella cartella…"}}) {
        SCOPED_TRACE(c.lang);
        core::settings().LANG = c.lang;
        std::optional<HeldLookUps> held(std::in_place);
        // The window's own wait, which a look-up held at the gate outlasts.
        SettingsWindow w(desktop);
        w.show();
        EXPECT_TRUE(held->gate().is_shut()) << "the window waited for its look-up";
        EXPECT_TRUE(w.status_pending());
        EXPECT_EQ(w.status_label()->text().toStdString(), c.searching);
        EXPECT_EQ(status_colour(w), "#555555");
        held.reset();
        EXPECT_EQ(settled_status(w), "✓ Orv 7 Tinta Prismo.exe");
        EXPECT_EQ(status_colour(w), "#007700");
    }
}

TEST_F(BigTreeTest, TypingABigFolderNeverHoldsUpTheWindowAndShowsTheAnswerForTheFinalText) {
    // A small folder whose answer differs, looked up first and left to
    // finish, so that its answer is waiting when the text changes.
    const std::string small = tmp_ / "small";
    platform::create_directories(small);
    platform::write_file(platform::join(small, "Orv 1 Tinta Prismo.exe"), "MZ");

    SettingsWindow w(desktop, kInBackground);
    w.show();
    w.base_edit()->setText(QString::fromStdString(small));
    ASSERT_TRUE(threads_ended_unserved());

    {
        HeldLookUps held;
        // Every keystroke comes back while the look-ups it started are held.
        type_path(w, tree());
        EXPECT_TRUE(held.gate().is_shut());
        EXPECT_TRUE(w.status_pending());
        QCoreApplication::processEvents();
        EXPECT_EQ(w.status_label()->text().toStdString(), "Searching the folder…");
        EXPECT_EQ(status_colour(w), "#555555");
    }

    EXPECT_EQ(settled_status(w), "✓ Orv 7 Tinta Prismo.exe");
    EXPECT_EQ(status_colour(w), "#007700");
}

TEST_F(BigTreeTest, CancelTheCloseBoxAndSaveActAtOnceDuringALookUp) {
    const std::vector<std::pair<std::string, std::function<void(SettingsWindow&)>>> ways = {
        {"cancel", [](SettingsWindow& w) { w.cancel_button()->click(); }},
        {"close box", [](SettingsWindow& w) { w.close(); }},
        {"save", [](SettingsWindow& w) { w.save_button()->click(); }},
    };
    for (const auto& [name, close_window] : ways) {
        SCOPED_TRACE(name);
        SettingsWindow w(desktop, kInBackground);
        QSignalSpy closed(&w, &SettingsWindow::closed);
        w.show();
        HeldLookUps held;
        type_path(w, tree());
        // The look-up for the final text has begun and waits at the gate.
        ASSERT_TRUE(wait_until([&] { return held.gate().held() > 0; }));
        ASSERT_TRUE(w.status_pending());

        close_window(w);
        // Closed with the walk not yet begun: nothing waited for it.
        ASSERT_TRUE(held.gate().is_shut()) << "the window waited for its look-up";
        EXPECT_EQ(closed.count(), 1);
        EXPECT_FALSE(w.isVisible());
        EXPECT_FALSE(w.status_pending());

        // Let go, the cancelled look-up ends by itself and shows nothing.
        const QString shown = w.status_label()->text();
        held.gate().open();
        EXPECT_TRUE(wait_until([] { return PluginSearch::threads_running() == 0; }));
        QCoreApplication::processEvents();
        EXPECT_EQ(w.status_label()->text(), shown);
    }
    EXPECT_EQ(core::settings().ORV_BASE_PATH, tree());
}

TEST_F(BigTreeTest, WindowDestroyedDuringALookUpIsNeverTouchedAgain) {
    // Destroyed with its look-ups held at the gate, and then with them let
    // go to walk wherever they have got to.
    for (const bool gated : {true, false, false}) {
        SCOPED_TRACE(gated);
        std::optional<HeldLookUps> held;
        if (gated) held.emplace();
        auto* w = new SettingsWindow(desktop, kInBackground);
        w->show();
        type_path(*w, tree());
        ASSERT_TRUE(w->status_pending());
        delete w;
        held.reset();
        // Whatever the threads still deliver finds no window.
        ASSERT_TRUE(wait_until([] { return PluginSearch::threads_running() == 0; }));
        QCoreApplication::processEvents();
    }
    // And a window that goes while a look-up's answer is already queued.
    const std::string small = tmp_ / "small";
    platform::create_directories(small);
    auto* w = new SettingsWindow(desktop, kInBackground);
    w->base_edit()->setText(QString::fromStdString(small));
    ASSERT_TRUE(threads_ended_unserved());
    delete w;
    QCoreApplication::processEvents();
}

// ---- Save and Cancel ------------------------------------------------------

TEST_F(SettingsWindowTest, SaveWritesEverySettingAndCloses) {
    const std::string base = make_base();
    // The window has no widget for this setting, yet Save writes the whole file, so the value has
    // to pass through unchanged.
    core::settings().DISCLAIMER_ACCEPTED = true;
    SettingsWindow w(desktop);
    QSignalSpy closed(&w, &SettingsWindow::closed);
    w.show();
    // The blanks at both ends must be gone from the file and from the settings.
    w.base_edit()->setText(QString::fromStdString("  " + base + "  "));
    w.plugin_buttons()[1]->click();
    // Blanks alone count as no path: absent in the settings, and an empty value in the file.
    w.exif_edit()->setText("   ");
    w.quality_box()->setValue(77);
    w.ask_plugin_box()->setChecked(false);
    w.srgb_box()->setChecked(false);
    w.delete_tiff_box()->setChecked(true);
    w.rename_jpeg_box()->setChecked(true);
    w.log_box()->setChecked(false);
    choose_language(w, 1);

    w.save_button()->click();

    // The whole file is compared, so the order of the keys, the spelling of true and false and the
    // blank line at the end are all fixed here.
    EXPECT_EQ(read_file_or_empty(config_path()),
              with_line_ends("[settings]\n"
              "orv_base_path = " + base + "\n"
              "orv_plugin = Mono Prismo\n"
              "exiftool_path = \n"
              "jpeg_quality = 77\n"
              "convert_to_srgb = false\n"
              "delete_tiff = true\n"
              "rename_jpeg_orv = true\n"
              "enable_log = false\n"
              "language = it\n"
              "disclaimer_accepted = true\n"
              "ask_plugin = false\n"
              "\n"));
    const core::Settings& s = core::settings();
    EXPECT_EQ(s.ORV_BASE_PATH, base);
    EXPECT_EQ(s.EXIFTOOL_PATH, std::nullopt);
    EXPECT_TRUE(desktop.errors.empty());
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(closed.count(), 1);
}

TEST_F(SettingsWindowTest, QualityOutsideTheRangeIsShownUnchangedAndClampedOnSave) {
    struct Case {
        int loaded;
        int saved;
    };
    for (const Case c : {Case{150, 100}, Case{0, 1}, Case{-5, 1}, Case{42, 42}}) {
        SCOPED_TRACE(c.loaded);
        core::settings().JPEG_QUALITY = c.loaded;
        SettingsWindow w(desktop);
        w.show();
        w.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
        EXPECT_EQ(w.quality_box()->text().toStdString(), std::to_string(c.loaded));
        // The focus passing through the box changes nothing either.
        w.quality_box()->setFocus();
        QTest::keyClick(w.quality_box(), Qt::Key_Tab);
        EXPECT_EQ(w.quality_box()->text().toStdString(), std::to_string(c.loaded));
        QTest::mouseClick(w.save_button(), Qt::LeftButton);
        EXPECT_EQ(core::settings().JPEG_QUALITY, c.saved);
        EXPECT_NE(read_file_or_empty(config_path()).find(with_line_ends("jpeg_quality = " + std::to_string(c.saved) + "\n")),
                  std::string::npos);
    }
}

// Counts the focus-out events that reach a widget.
class FocusOutCounter : public QObject {
public:
    // Puts itself in front of the widget's event handling, so an event is counted before the
    // widget acts on it.
    explicit FocusOutCounter(QWidget* watched) { watched->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::FocusOut) ++count;
        // False passes the event on, so the box still takes in its text when it loses the focus.
        return false;
    }
};

TEST_F(SettingsWindowTest, TypedQualityIsTakenAsTypedAndSaveCutsAndClampsIt) {
    struct Case {
        std::string typed;
        int saved;
    };
    // The box starts at 42, so that a typed value that was lost shows.
    const std::vector<Case> cases = {
        {"150", 100}, {"1000", 100}, {"0", 1},   {"-5", 1},   {"85.5", 85}, {"99.99", 99},
        {"7", 7},     {" 64 ", 64},  {"abc", 96}, {"8x", 96}, {"", 96},
    };
    // Clicked with the mouse, Save takes the focus from the box before its
    // handler runs, and the box takes in its text then; pressed through the
    // button alone, Save reads the text as typed. Both must store the same.
    const std::vector<std::pair<std::string, bool>> saves = {{"button press", false}, {"mouse click", true}};
    for (const auto& [how, by_mouse] : saves) {
        for (const Case& c : cases) {
            SCOPED_TRACE(how + ", typed '" + c.typed + "'");
            core::settings().JPEG_QUALITY = 42;
            SettingsWindow w(desktop);
            w.show();
            w.activateWindow();
            // Focus moves, and focus events arrive, only in the active window.
            ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
            QSpinBox* box = w.quality_box();
            box->setFocus();
            ASSERT_TRUE(box->hasFocus());
            box->selectAll();
            QTest::keyClicks(box, QString::fromStdString(c.typed));
            if (c.typed.empty()) QTest::keyClick(box, Qt::Key_Delete);

            FocusOutCounter focus_out(box);
            int focus_outs_before_save = -1;
            QObject::connect(w.save_button(), &QPushButton::pressed, &w,
                             [&] { focus_outs_before_save = focus_out.count; });
            if (by_mouse) QTest::mouseClick(w.save_button(), Qt::LeftButton);
            else w.save_button()->click();
            EXPECT_EQ(focus_outs_before_save, by_mouse ? 1 : 0);
            // Losing the focus left the text as it was typed.
            EXPECT_EQ(box->text().toStdString(), c.typed);

            EXPECT_EQ(core::settings().JPEG_QUALITY, c.saved);
            EXPECT_NE(read_file_or_empty(config_path())
                          .find(with_line_ends("jpeg_quality = " + std::to_string(c.saved) + "\n")),
                      std::string::npos);
            EXPECT_FALSE(w.isVisible());
        }
    }
}

TEST_F(SettingsWindowTest, FailedSaveShowsTheErrorKeepsTheEditsAndASecondSaveWorks) {
    core::salva_config();
    // A folder where the file should be: writing it fails even as root.
    std::filesystem::remove(config_path());
    // The folder is given a child, because an empty one could be removed or replaced more easily
    // than one with content.
    platform::create_directories(platform::join(config_path(), "keep"));

    core::settings().LANG = "it";
    SettingsWindow w(desktop);
    QSignalSpy closed(&w, &SettingsWindow::closed);
    w.show();
    w.exif_edit()->setText("/opt/exiftool");
    w.log_box()->setChecked(true);
    w.save_button()->click();

    ASSERT_EQ(desktop.errors.size(), 1u);
    // rfind() with position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(desktop.errors[0].rfind("Impossibile salvare la configurazione:\n", 0), 0u) << desktop.errors[0];
    // Something has to follow the fixed words: the reason for the failure.
    EXPECT_GT(desktop.errors[0].size(), std::string("Impossibile salvare la configurazione:\n").size());
    EXPECT_EQ(desktop.error_parents[0], &w);
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(closed.count(), 0);
    EXPECT_EQ(w.exif_edit()->text().toStdString(), "/opt/exiftool");
    // The log was not set up again, so nothing was logged.
    EXPECT_FALSE(platform::exists(log_path()));

    // With the folder out of the way, the same window saves the edits it kept, without typing them
    // again.
    std::filesystem::remove_all(config_path());
    w.save_button()->click();
    // Still the one error of the first attempt.
    EXPECT_EQ(desktop.errors.size(), 1u);
    EXPECT_NE(read_file_or_empty(config_path()).find(with_line_ends("exiftool_path = /opt/exiftool\n")), std::string::npos);
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(closed.count(), 1);
    EXPECT_NE(read_file_or_empty(log_path()).find("[INFO] Configuration saved."), std::string::npos);
}

TEST_F(SettingsWindowTest, CancelAndTheCloseBoxSaveNothing) {
    const std::vector<std::pair<std::string, std::function<void(SettingsWindow&)>>> ways = {
        {"cancel", [](SettingsWindow& w) { w.cancel_button()->click(); }},
        {"close box", [](SettingsWindow& w) { w.close(); }},
    };
    for (const auto& [name, close_window] : ways) {
        SCOPED_TRACE(name);
        // Each way starts from default settings and a file written from them, so nothing carries
        // over from the round before.
        core::settings() = core::Settings{};
        core::salva_config();
        const std::string before = read_file_or_empty(config_path());
        SettingsWindow w(desktop);
        QSignalSpy closed(&w, &SettingsWindow::closed);
        w.show();
        w.base_edit()->setText("/somewhere/else");
        w.quality_box()->setValue(12);
        w.log_box()->setChecked(false);
        close_window(w);
        EXPECT_EQ(closed.count(), 1);
        EXPECT_FALSE(w.isVisible());
        EXPECT_EQ(read_file_or_empty(config_path()), before);
        EXPECT_EQ(core::settings().ORV_BASE_PATH, std::nullopt);
        // 96 is the default; the 12 typed into the box must not have reached the settings.
        EXPECT_EQ(core::settings().JPEG_QUALITY, 96);
    }
}

TEST_F(SettingsWindowTest, SaveSetsTheLogUpWithTheNewFlag) {
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        // Removes the log of the round before, so that the searches below see this round's entries
        // alone.
        std::filesystem::remove_all(data_dir());
        // The log starts the other way round, so that Save has to change it.
        core::setup_logging(!enabled);
        // Makes an entry under the old flag; what the log holds after the save is decided by the
        // new one.
        core::log_info("before the save");
        SettingsWindow w(desktop);
        w.log_box()->setChecked(enabled);
        w.save_button()->click();
        core::log_info("after the save");
        const std::string log = read_file_or_empty(log_path());
        // When switched on, the log has to be running before Save reports its success; when
        // switched off, that report must already be left out.
        EXPECT_EQ(log.find("[INFO] Configuration saved.") != std::string::npos, enabled) << log;
        EXPECT_EQ(log.find("after the save") != std::string::npos, enabled) << log;
        // Logging is off again before the next round deletes the folder.
        core::setup_logging(false);
    }
}

TEST_F(SettingsWindowTest, MostraConfigRunsUntilTheWindowIsClosed) {
    core::salva_config();
    const std::string before = read_file_or_empty(config_path());
    bool seen = false;
    // Queued before mostra_config(), which blocks. The callback runs in its event loop, checks the
    // window and closes it, which ends the call.
    QTimer::singleShot(0, [&] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            auto* w = qobject_cast<SettingsWindow*>(top);
            if (!w || !w->isVisible()) continue;
            seen = true;
            // Centred on its screen.
            const QRect area = w->screen()->availableGeometry();
            // Each direction may be off by one pixel from halving odd and even sizes.
            EXPECT_LE(std::abs(w->frameGeometry().center().x() - area.center().x()), 1);
            EXPECT_LE(std::abs(w->frameGeometry().center().y() - area.center().y()), 1);
            w->close();
        }
    });
    ui::mostra_config();
    // Shows that the callback found the window, since its checks would otherwise have been skipped
    // unnoticed.
    EXPECT_TRUE(seen);
    EXPECT_EQ(read_file_or_empty(config_path()), before);
}

// ---- the about box from the window ---------------------------------------

TEST_F(SettingsWindowTest, AboutButtonShowsTheBoxModallyOverTheWindowUntilOk) {
    SettingsWindow w(desktop);
    w.move(200, 150);
    w.show();
    bool seen = false;
    // Queued before the click on About, which does not return until the box has been closed.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<ui::AboutBox*>(QApplication::activeModalWidget());
        // An ASSERT in the callback leaves just the callback; the flag checked after the click
        // tells the test that it got past this point.
        ASSERT_NE(box, nullptr);
        seen = true;
        EXPECT_EQ(box->parentWidget(), &w);
        EXPECT_TRUE(box->isWindow());
        EXPECT_EQ(box->windowModality(), Qt::WindowModal);
        // Frame over frame: the box's title bar counts as the window's does.
        EXPECT_EQ(box->frameGeometry().topLeft(), ui::about_position(w.frameGeometry(), box->frameGeometry().size()));
        // The frame must add something to the box's size, or the position check above could not
        // tell the frame from the box.
        EXPECT_NE(box->frameGeometry().size(), box->size());
        // Escape is no binding either.
        QTest::keyClick(box, Qt::Key_Escape);
        EXPECT_TRUE(box->isVisible());
        // Closes the box, which lets the click() on the About button below return.
        box->ok_button()->click();
    });
    w.about_button()->click();
    EXPECT_TRUE(seen);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(w.isVisible());
}

// ---- the pickers ------------------------------------------------------------

TEST_F(SettingsWindowTest, BaseFolderPickerStartsAtTheTypedTextAndNormalisesTheAnswer) {
    const std::string base = make_base();
    struct Case {
        std::string typed;
        std::string start;
    };
    // An empty text starts the picker at "/". Any other text is passed on as typed, blanks
    // included.
    for (const Case& c : {Case{"", "/"}, Case{"  /some/where ", "  /some/where "}, Case{base, base}}) {
        SCOPED_TRACE("'" + c.typed + "'");
        // A recorder of its own for each round, so the number of picks starts from zero.
        RecordingDesktop d;
        SettingsWindow w(d);
        w.base_edit()->setText(QString::fromStdString(c.typed));
        w.sfoglia_base();
        ASSERT_EQ(d.folder_picks.size(), 1u);
        EXPECT_EQ(d.folder_picks[0].start, c.start);
        EXPECT_EQ(d.folder_picks[0].title, "Select the Orv Collection base folder");
        EXPECT_EQ(d.folder_picks[0].parent, &w);
        // Cancelled: nothing changes.
        EXPECT_EQ(w.base_edit()->text().toStdString(), c.typed);
    }

    core::settings().LANG = "it";
    RecordingDesktop d;
    SettingsWindow w(d);
#ifdef _WIN32
    d.folder_answer = base + "\\.\\bin\\\\..";
#else
    // Normalising drops the ".", lets ".." cancel "bin" and reduces the doubled separators, at the
    // start as well, which leaves base itself.
    d.folder_answer = "/" + base + "/./bin//..";
#endif
    // Goes through the button this time; the loop above called the method directly.
    w.base_browse_button()->click();
    ASSERT_EQ(d.folder_picks.size(), 1u);
    EXPECT_EQ(d.folder_picks[0].title, "Seleziona la cartella base della Orv Collection");
    EXPECT_EQ(w.base_edit()->text().toStdString(), base);
    // The picked folder also has to start a look-up, as typed text does.
    EXPECT_EQ(settled_status(w), "✓ Orv 7 Tinta Prismo.exe");
}

TEST_F(SettingsWindowTest, ExifToolPickerStartsInTheFolderPartWithBothFilters) {
    struct Case {
        std::string typed;
        std::string start;
    };
    // A bare file name has no folder part, so the picker starts at "/" as for an empty text.
    // "/opt/tools/exiftool" gives "/opt/tools".
    for (const Case& c : {Case{"", "/"}, Case{"exiftool.exe", "/"}, Case{"/opt/tools/exiftool", "/opt/tools"}}) {
        SCOPED_TRACE("'" + c.typed + "'");
        RecordingDesktop d;
        SettingsWindow w(d);
        w.exif_edit()->setText(QString::fromStdString(c.typed));
        w.exif_browse_button()->click();
        ASSERT_EQ(d.file_picks.size(), 1u);
        const RecordingDesktop::Pick& pick = d.file_picks[0];
        EXPECT_EQ(pick.start, c.start);
        EXPECT_EQ(pick.title, "Select exiftool.exe");
        ASSERT_EQ(pick.filters.size(), 2u);
        EXPECT_EQ(pick.filters[0].label, "Executables");
        EXPECT_EQ(pick.filters[0].pattern, "*.exe");
        EXPECT_EQ(pick.filters[1].label, "All files");
#ifdef _WIN32
        EXPECT_EQ(pick.filters[1].pattern, "*.*");
#else
        EXPECT_EQ(pick.filters[1].pattern, "*");
#endif
        // The recorder has no answer set, which counts as a cancelled picker, so the typed text
        // stays.
        EXPECT_EQ(w.exif_edit()->text().toStdString(), c.typed);
    }

    core::settings().LANG = "it";
    RecordingDesktop d;
    SettingsWindow w(d);
    // The doubled slash and the "." go away and ".." cancels "tools", which leaves
    // /opt/bin/exiftool.
    d.file_answer = "/opt//tools/../bin/./exiftool";
    w.sfoglia_exif();
    EXPECT_EQ(d.file_picks[0].title, "Seleziona exiftool.exe");
    EXPECT_EQ(d.file_picks[0].filters[0].label, "Eseguibili");
    EXPECT_EQ(d.file_picks[0].filters[1].label, "Tutti i file");
#ifdef _WIN32
    EXPECT_EQ(w.exif_edit()->text().toStdString(), "\\opt\\bin\\exiftool");  // in Windows' separators
#else
    EXPECT_EQ(w.exif_edit()->text().toStdString(), "/opt/bin/exiftool");
#endif
}

}  // namespace
}  // namespace quenwick
