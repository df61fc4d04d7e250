// What the program's top-level windows do alike: say when they have closed,
// stand in the middle of their screen (or of their parent), hold the caller
// until the user has closed them, and offer buttons that no key can press.
// Each runs its own event loop rather than being modal, so that closing one
// is the only way on.
#pragma once

#include <QPoint>
#include <QPushButton>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

class QCloseEvent;
class QFrame;

namespace quenwick::ui {

// A window that emits closed() once a close has gone through.
class ClosableWindow : public QWidget {
    Q_OBJECT
public:
    explicit ClosableWindow(QWidget* parent = nullptr, Qt::WindowFlags flags = {}) : QWidget(parent, flags) {}

signals:
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;
};

// Where a window whose frame has the size `frame` sits when centred on
// `area`: half the difference of the sizes, rounded down, from its corner.
QPoint centred_in(const QRect& area, const QSize& frame);
// Lays the window out at the size it needs and returns the size of its
// frame, title bar included where the platform knows it: that is the size
// the user sees, and what centring goes by.
QSize laid_out_frame_size(QWidget& window);
// Moves the window's frame to the middle of its screen's free area (the
// primary screen when it has none yet).
void centre_on_screen(QWidget& window);

// Fills `window` with one frame, on which the caller lays out the content,
// and keeps the window at exactly the size that content needs, in both
// directions: the frame set-up of the disclaimer and the plug-in chooser.
QFrame* add_content_frame(QWidget& window);

// Returns once `window` has closed, running an event loop of its own until
// then; the caller shows the window first.
void wait_until_closed(ClosableWindow& window);

// A push button that no key presses: never the default button, and an '&'
// in its text is shown as written rather than made a shortcut. However long
// its text, the text keeps kButtonPadding pixels to the frame on each side.
class PlainButton : public QPushButton {
public:
    explicit PlainButton(const QString& text = {}, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
};
inline constexpr int kButtonPadding = 12;

// Sets what a label, a check box or a button shows; a button or a check box
// shows an '&' as written.
void set_plain_text(QWidget* widget, const QString& text);

}  // namespace quenwick::ui
