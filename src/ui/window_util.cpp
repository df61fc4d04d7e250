#include "ui/window_util.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QRect>
#include <QScreen>

namespace quenwick::ui {

void ClosableWindow::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    if (event->isAccepted()) emit closed();
}

void centre_on_screen(QWidget& window) {
    window.ensurePolished();
    window.adjustSize();
    const QScreen* target = window.screen() != nullptr ? window.screen() : QGuiApplication::primaryScreen();
    if (target == nullptr) return;
    QRect placed(QPoint(0, 0), window.size());
    placed.moveCenter(target->availableGeometry().center());
    window.move(placed.topLeft());
}

void wait_until_closed(ClosableWindow& window) {
    QEventLoop loop;
    QObject::connect(&window, &ClosableWindow::closed, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace quenwick::ui
