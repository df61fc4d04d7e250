// What the program's top-level windows do alike: say when they have closed,
// stand in the middle of their screen, and hold the caller until the user
// has closed them. Each runs its own event loop rather than being modal, so
// that closing one is the only way on.
#pragma once

#include <QWidget>

class QCloseEvent;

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

// Lays the window out at the size it needs and moves it to the middle of its
// screen's free area (the primary screen when it has none yet).
void centre_on_screen(QWidget& window);

// Returns once `window` has closed, running an event loop of its own until
// then; the caller shows the window first.
void wait_until_closed(ClosableWindow& window);

}  // namespace quenwick::ui
