// The plug-in chooser, real and on Qt's offscreen platform: one button per
// plug-in in PLUGINS order, each answering with its own name, and the close
// box answering with nothing.
#include "ui/plugin_chooser.h"

#include "core/constants.h"
#include "core/settings.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include "ui_support.h"

#include <gtest/gtest.h>

#include <functional>

namespace quenwick::ui {
namespace {

// Drives the plug-in chooser both as a bare window and through the blocking calls that return the
// chosen name. The blocking tests queue their answer on a zero timer first; it runs inside the
// dialog's event loop, finds the visible chooser and clicks or closes it, which lets the call
// return. The expected buttons come from core::PLUGINS, so order and count follow that list.
// Absent stands for no choice.
class PluginChooserTest : public test::WindowTest {};

// Runs `answer` on the chooser once scegli_plugin_dialog() has shown it.
std::optional<std::string> answer_dialog(std::function<void(PluginChooserWindow&)> answer) {
    // The timer has to be queued before the call below, which does not return until the chooser
    // has been answered.
    QTimer::singleShot(0, [answer] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* window = qobject_cast<PluginChooserWindow*>(w);
            if (window != nullptr && window->isVisible()) answer(*window);
        }
    });
    return scegli_plugin_dialog();
}

TEST_F(PluginChooserTest, OffersOneButtonPerPluginInOrderUnderThePrompt) {
    const struct {
        const char* lang;
        const char* title;
        const char* prompt;
    } cases[] = {
        {"en", "Quenwick - Choose plugin", "Which Orv plugin do you want to use?"},
        {"it", "Quenwick - Scegli il plugin", "Quale plugin Orv vuoi usare?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang);
        // The language is set before the window is built, and a new window is made for each
        // language.
        core::settings().LANG = c.lang;
        PluginChooserWindow window;
        ui::centre_on_screen(window);
        window.show();
        EXPECT_EQ(window.windowTitle().toStdString(), c.title);
        EXPECT_EQ(window.parentWidget(), nullptr);
        const QList<QLabel*> labels = window.findChildren<QLabel*>();
        ASSERT_EQ(labels.size(), 1);
        EXPECT_EQ(labels[0]->text().toStdString(), c.prompt);

        // The names are never translated; the buttons stand left to right.
        ASSERT_EQ(window.buttons().size(), core::PLUGINS.size());
        // Counting the push buttons in the whole window shows that there is none besides those in
        // buttons(), such as a cancel button.
        EXPECT_EQ(window.findChildren<QPushButton*>().size(), static_cast<qsizetype>(core::PLUGINS.size()));
        for (std::size_t i = 0; i < core::PLUGINS.size(); ++i) {
            QPushButton* button = window.buttons()[i];
            EXPECT_EQ(button->text().toStdString(), core::PLUGINS[i]);
            EXPECT_FALSE(button->isDefault() || button->autoDefault());
            // The width is 14 times that of a "0" in the button's font, whatever the name's
            // length. With a digit 8 pixels wide that is 112.
            EXPECT_EQ(button->width(), button->fontMetrics().horizontalAdvance(QLatin1Char('0')) * 14);
            if (i > 0) {
                // right() is the last pixel inside the button. A first button at x 25 and 112 wide
                // ends at 136, so the next starts at 147: 147 - 136 - 1 = 10.
                EXPECT_EQ(button->x() - window.buttons()[i - 1]->geometry().right() - 1, 10);
            }
        }

        // Margin 20 (plus 5 beside the outer buttons), 14 below the centred prompt.
        const QRect prompt = labels[0]->geometry();
        EXPECT_EQ(prompt.top(), 20);
        // With a prompt 16 high, bottom() is 20 + 16 - 1 = 35 and the buttons start at 35 + 1 + 14
        // = 50.
        EXPECT_EQ(window.buttons().front()->y(), prompt.bottom() + 1 + 14);
        EXPECT_EQ(window.buttons().front()->x(), 25);
        EXPECT_EQ(window.width() - window.buttons().back()->geometry().right() - 1, 25);
        // Halving an odd and an even width can differ by one pixel.
        EXPECT_LE(std::abs(prompt.center().x() - window.rect().center().x()), 1);

        EXPECT_EQ(window.minimumSize(), window.maximumSize());
        // Its frame, title bar included, stands in the middle of the screen.
        const QPoint middle = window.frameGeometry().center();
        const QPoint screen_middle = QGuiApplication::primaryScreen()->availableGeometry().center();
        EXPECT_LE((middle - screen_middle).manhattanLength(), 1);
        window.close();
    }
}

TEST_F(PluginChooserTest, EachButtonAnswersWithItsPlugin) {
    for (std::size_t i = 0; i < core::PLUGINS.size(); ++i) {
        SCOPED_TRACE(core::PLUGINS[i]);
        // The index is captured by copy into the queued callback, and the button at that place
        // must answer with the name at the same place in PLUGINS.
        const auto answer = answer_dialog([i](PluginChooserWindow& w) { w.buttons()[i]->click(); });
        EXPECT_EQ(answer, std::optional<std::string>(core::PLUGINS[i]));
    }
}

TEST_F(PluginChooserTest, TheCloseBoxAnswersWithNothing) {
    EXPECT_EQ(answer_dialog([](PluginChooserWindow& w) { w.close(); }), std::nullopt);

    // The same answer is expected through the WindowPluginChooser object, whose method blocks in
    // the same way and so needs its own queued callback.
    WindowPluginChooser chooser;
    QTimer::singleShot(0, [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* window = qobject_cast<PluginChooserWindow*>(w); window && window->isVisible()) window->close();
    });
    EXPECT_EQ(chooser.scegli_plugin_dialog(), std::nullopt);
}

TEST_F(PluginChooserTest, NoKeyAnswers) {
    PluginChooserWindow window;
    window.show();
    for (const int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        SCOPED_TRACE(key);
        // Keys go to the window and to the first button, as if it had the focus. sendEvent returns
        // after the key was handled, so the checks need no waiting.
        for (QWidget* target : {static_cast<QWidget*>(&window), static_cast<QWidget*>(window.buttons().front())}) {
            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
            QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
            QApplication::sendEvent(target, &press);
            QApplication::sendEvent(target, &release);
        }
        EXPECT_TRUE(window.isVisible());
        // A window still open has no choice yet, so a key that picked a plug-in without closing
        // would show here.
        EXPECT_EQ(window.choice(), std::nullopt);
    }
}

}  // namespace
}  // namespace quenwick::ui
