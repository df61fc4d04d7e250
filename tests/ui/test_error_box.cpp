// The error box, real and on Qt's offscreen platform: found while it is open,
// inspected and closed the way a user closes it.
#include "ui/error_box.h"

#include "core/settings.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include "ui_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace quenwick::ui {
namespace {

class ErrorBoxTest : public test::WindowTest {};

// What the open box showed, seen from inside its event loop.
struct Seen {
    bool found = false;
    std::string title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    std::string text;
    Qt::TextFormat format = Qt::AutoText;
    std::vector<std::string> buttons;
    QWidget* parent = nullptr;
    int visible_windows = 0;
    QPoint middle;
};

// Waits for the box to open, notes what it shows, then lets `close_it` close
// it; the record is complete once show_error() has returned.
std::shared_ptr<Seen> watch_box(std::function<void(QMessageBox&)> close_it) {
    auto seen = std::make_shared<Seen>();
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, seen, close_it] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) return;
        poll->stop();
        poll->deleteLater();
        seen->found = true;
        seen->title = box->windowTitle().toStdString();
        seen->icon = box->icon();
        seen->text = box->text().toStdString();
        seen->format = box->textFormat();
        for (QAbstractButton* b : box->buttons()) seen->buttons.push_back(b->text().toStdString());
        seen->parent = box->parentWidget();
        seen->middle = QRect(box->pos(), box->size()).center();
        for (QWidget* w : QApplication::topLevelWidgets()) seen->visible_windows += w->isVisible() ? 1 : 0;
        close_it(*box);
    });
    poll->start(10);
    return seen;
}

TEST_F(ErrorBoxTest, ShowsTheMessageUnderTheProgramsNameUntilOkIsPressed) {
    for (const char* lang : {"en", "it"}) {
        SCOPED_TRACE(lang);
        core::settings().LANG = lang;
        const auto seen = watch_box([](QMessageBox& box) { box.button(QMessageBox::Ok)->click(); });

        // A file name that looks like markup must show as written.
        const std::string message = "File not found:\nC:\\<b>IMG_1</b>.tif";
        show_error(message);

        ASSERT_TRUE(seen->found);
        EXPECT_EQ(seen->title, "Quenwick");
        EXPECT_EQ(seen->icon, QMessageBox::Critical);
        EXPECT_EQ(seen->text, message);
        EXPECT_EQ(seen->format, Qt::PlainText);
        EXPECT_EQ(seen->buttons, std::vector<std::string>{"OK"});
        // Its main window stays hidden: the box is the only window showing...
        ASSERT_NE(seen->parent, nullptr);
        EXPECT_EQ(seen->visible_windows, 1);
        const QPoint screen_middle = QGuiApplication::primaryScreen()->availableGeometry().center();
        EXPECT_LE((seen->middle - screen_middle).manhattanLength(), 10);  // Qt allows for a frame
    }
    // ... and is gone once the box has been closed.
    EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty());
}

TEST_F(ErrorBoxTest, WithAParentTheBoxIsItsChildAndClosesWithTheCloseBox) {
    QWidget parent;
    parent.show();
    const auto seen = watch_box([](QMessageBox& box) { box.close(); });
    show_error("Cannot save the configuration:\ndisk full", &parent);
    ASSERT_TRUE(seen->found);
    EXPECT_EQ(seen->parent, &parent);
}

}  // namespace
}  // namespace quenwick::ui
