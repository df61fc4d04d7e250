// The error box through which every failure reaches the user. The message is
// shown as plain text: it often holds file names, which must never be read as
// markup. Without a parent, a main window is made for the box and never shown,
// so that no empty window appears beside it.
#include "ui/error_box.h"

#include "core/texts.h"
#include "ui/qt_text.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QString>
#include <QWidget>

#include <memory>

namespace quenwick::ui {

void show_error(const std::string& message, QWidget* parent) {
    std::unique_ptr<QWidget> hidden_main;
    if (parent == nullptr) {
        hidden_main = std::make_unique<QWidget>();
        hidden_main->setWindowTitle(QStringLiteral("Quenwick"));
        // A box opens over the middle of its parent, shown or not; spanning
        // the screen puts it in the middle of the screen.
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            hidden_main->setGeometry(screen->availableGeometry());
        hidden_main->hide();
        parent = hidden_main.get();
    }

    // The title is the program's name in every language.
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Quenwick"), qs(message),
                    QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.button(QMessageBox::Ok)->setText(tr_key("ok"));
    box.exec();
}

}  // namespace quenwick::ui
