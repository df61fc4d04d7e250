// The disclaimer window, real and on Qt's offscreen platform: its texts in
// both languages, its layout, and above all that only Accept accepts.
#include "ui/disclaimer.h"

#include "core/constants.h"
#include "core/settings.h"

#include <QApplication>
#include <QCloseEvent>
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

// Builds the disclaimer window with real widgets and checks its texts, its geometry and the ways
// it can be answered. Most tests make a window directly, act on it and read accepted() or the
// closed signal. The last one goes through mostra_disclaimer(), which blocks, so its answer is
// queued on a timer beforehand. The language is shared state in core::settings() and has to be set
// before a window is built.
class DisclaimerTest : public test::WindowTest {};

// Just the opening words are pinned, so the rest of the body can be reworded without touching the
// test.
const char* const kEnglishStart = "Quenwick reads and writes data inside Vyr/Orv TIFF files";
const char* const kItalianStart = "Quenwick legge e scrive dati all'interno dei file TIFF Vyr/Orv";

TEST_F(DisclaimerTest, ShowsItsTextsInTheCurrentLanguage) {
    const struct {
        const char* lang;
        const char* title;
        const char* body_start;
        const char* decline;
        const char* accept;
    } cases[] = {
        {"en", "Quenwick - Disclaimer", kEnglishStart, "Decline and Exit", "I Accept"},
        {"it", "Quenwick - Avvertenze", kItalianStart, "Rifiuta ed esci", "Accetto"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang);
        // Set before the window is built, since nothing here asks an existing window to relabel
        // itself.
        core::settings().LANG = c.lang;
        DisclaimerWindow window;
        EXPECT_EQ(window.windowTitle().toStdString(), c.title);
        EXPECT_EQ(window.version_label()->text().toStdString(), "Quenwick v" + std::string(core::VERSION));
        EXPECT_TRUE(window.body_label()->text().startsWith(QString::fromUtf8(c.body_start)));
        // The body must hold at least one bulleted line: a line break, the bullet and two spaces.
        EXPECT_TRUE(window.body_label()->text().contains(QString::fromUtf8("\n•  ")));
        EXPECT_EQ(window.decline_button()->text().toStdString(), c.decline);
        EXPECT_EQ(window.accept_button()->text().toStdString(), c.accept);
    }
}

TEST_F(DisclaimerTest, IsLaidOutAsOneFixedColumnWithTheButtonsOnTheRight) {
    DisclaimerWindow window;
    centre_on_screen(window);
    // The positions below are read after show(), when the layout has been applied.
    window.show();

    const QFont heading = window.version_label()->font();
    EXPECT_EQ(heading.family().toStdString(), "Segoe UI");
    EXPECT_EQ(heading.pointSize(), 12);
    EXPECT_TRUE(heading.bold());
    EXPECT_FALSE(window.body_label()->font().bold());

    EXPECT_TRUE(window.body_label()->wordWrap());
    EXPECT_EQ(window.body_label()->width(), 470);
    EXPECT_EQ(window.body_label()->textFormat(), Qt::PlainText);

    // Not resizable in either direction.
    EXPECT_EQ(window.minimumSize(), window.maximumSize());
    EXPECT_EQ(window.size(), window.minimumSize());

    // Frame margin 22; version line, 12 pixels, body, 18 pixels, buttons.
    const QRect version = window.version_label()->geometry();
    const QRect body = window.body_label()->geometry();
    const QRect decline = window.decline_button()->geometry();
    const QRect accept = window.accept_button()->geometry();
    EXPECT_EQ(version.left(), 22);
    EXPECT_EQ(version.top(), 22);
    EXPECT_EQ(body.left(), 22);
    // QRect::bottom() is the last pixel inside, so one more is the first pixel below. With a
    // version line at top 22 and 20 high, bottom() is 41 and the body starts at 41 + 1 + 12 = 54.
    EXPECT_EQ(body.top(), version.bottom() + 1 + 12);
    EXPECT_EQ(decline.top(), body.bottom() + 1 + 18);
    EXPECT_EQ(window.height(), accept.bottom() + 1 + 22);
    EXPECT_LT(decline.right(), accept.left());
    EXPECT_EQ(accept.left() - decline.right() - 1, 12);
    // The right side has 6 pixels beyond the frame margin. In a window 514 wide, accept.right()
    // would be 485, as 514 - 485 - 1 = 28.
    EXPECT_EQ(window.width() - accept.right() - 1, 22 + 6);

    // Its frame, title bar included, stands in the middle of the screen.
    const QPoint middle = window.frameGeometry().center();
    const QPoint screen_middle = QGuiApplication::primaryScreen()->availableGeometry().center();
    // One pixel of slack covers the rounding when an odd and an even size are halved.
    EXPECT_LE((middle - screen_middle).manhattanLength(), 1);
}

TEST_F(DisclaimerTest, OnlyAcceptAccepts) {
    const struct {
        const char* how;
        std::function<void(DisclaimerWindow&)> close_it;
        bool accepted;
    } cases[] = {
        {"Accept", [](DisclaimerWindow& w) { w.accept_button()->click(); }, true},
        {"Decline", [](DisclaimerWindow& w) { w.decline_button()->click(); }, false},
        {"close box", [](DisclaimerWindow& w) { w.close(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        DisclaimerWindow window;
        bool closed = false;
        // Connected before the window is shown, so the flag catches the signal whichever way the
        // window is closed.
        QObject::connect(&window, &DisclaimerWindow::closed, [&] { closed = true; });
        window.show();
        // A window nobody has answered counts as not accepted, which is also the result after
        // Decline and the close box.
        EXPECT_FALSE(window.accepted());
        c.close_it(window);
        EXPECT_TRUE(closed);
        EXPECT_FALSE(window.isVisible());
        EXPECT_EQ(window.accepted(), c.accepted);
    }
}

TEST_F(DisclaimerTest, NoKeyDecides) {
    DisclaimerWindow window;
    window.show();
    window.activateWindow();
    // In a dialog, Enter presses a default or auto-default button, so both properties have to be
    // off on both buttons.
    EXPECT_FALSE(window.accept_button()->isDefault() || window.accept_button()->autoDefault());
    EXPECT_FALSE(window.decline_button()->isDefault() || window.decline_button()->autoDefault());
    for (const int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        SCOPED_TRACE(key);
        // Each key goes to the window and to the Accept button, as it would with the focus there.
        // sendEvent delivers at once, so no event loop is needed before the checks.
        for (QWidget* target : {static_cast<QWidget*>(&window), static_cast<QWidget*>(window.accept_button())}) {
            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
            // The release is sent too, because a button may act on either half of a key stroke.
            QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
            QApplication::sendEvent(target, &press);
            QApplication::sendEvent(target, &release);
        }
        EXPECT_TRUE(window.isVisible());
        EXPECT_FALSE(window.accepted());
    }
}

TEST_F(DisclaimerTest, MostraDisclaimerWaitsForTheAnswer) {
    for (const bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "accepted" : "closed");
        // Queued before the blocking call below. It fires inside that call's event loop and
        // answers the window from there.
        QTimer::singleShot(0, [accept] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* window = qobject_cast<DisclaimerWindow*>(w);
                // Other top-level widgets and hidden windows are skipped, so just the window on
                // show gets the answer.
                if (window == nullptr || !window->isVisible()) continue;
                if (accept) window->accept_button()->click();
                else window->close();
            }
        });
        EXPECT_EQ(mostra_disclaimer(), accept);
    }
}

}  // namespace
}  // namespace quenwick::ui
