// What every top-level window shares: the closed signal, the placement in
// the middle of the screen or parent, the wait for the user, and buttons
// that no key presses.
#include "ui/window_util.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFontMetrics>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

namespace quenwick::ui {
namespace {

// Floor division: a window larger than its area starts half the excess
// before the area's corner, rounded toward minus infinity.
int floor_half(int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }

// A button or check box takes '&' for a shortcut marker; "&&" shows one '&'.
QString shown_as_written(const QString& text) {
    QString out = text;
    return out.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

}  // namespace

void ClosableWindow::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    if (event->isAccepted()) emit closed();
}

QPoint centred_in(const QRect& area, const QSize& frame) {
    return {area.x() + floor_half(area.width() - frame.width()), area.y() + floor_half(area.height() - frame.height())};
}

QSize laid_out_frame_size(QWidget& window) {
    window.ensurePolished();
    window.adjustSize();
    // The frame is known once the native window exists.
    window.winId();
    return window.frameGeometry().size();
}

void centre_on_screen(QWidget& window) {
    const QSize frame = laid_out_frame_size(window);
    const QScreen* target = window.screen() != nullptr ? window.screen() : QGuiApplication::primaryScreen();
    if (target == nullptr) return;
    // move() places the frame's corner for a top-level window.
    window.move(centred_in(target->availableGeometry(), frame));
}

QFrame* add_content_frame(QWidget& window) {
    auto* frame = new QFrame(&window);
    auto* outer = new QVBoxLayout(&window);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(frame);
    outer->setSizeConstraint(QLayout::SetFixedSize);
    return frame;
}

void wait_until_closed(ClosableWindow& window) {
    QEventLoop loop;
    QObject::connect(&window, &ClosableWindow::closed, &loop, &QEventLoop::quit);
    loop.exec();
}

PlainButton::PlainButton(const QString& text, QWidget* parent) : QPushButton(shown_as_written(text), parent) {
    setAutoDefault(false);
    setDefault(false);
}

QSize PlainButton::sizeHint() const {
    // The style's own hint leaves a long text (Italian "Informazioni") a
    // pixel or two from the frame, while a short one sits in a wide button.
    const QSize style_hint = QPushButton::sizeHint();
    const int text_width = fontMetrics().size(Qt::TextShowMnemonic, text()).width();
    return style_hint.expandedTo(QSize(text_width + 2 * kButtonPadding, 0));
}

void set_plain_text(QWidget* widget, const QString& text) {
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        label->setText(text);
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        button->setText(shown_as_written(text));
    }
}

}  // namespace quenwick::ui
