// The first-run disclaimer, which must be accepted once before the program
// does anything for the user.
#pragma once

#include "ui/window_util.h"

class QLabel;
class QPushButton;

namespace quenwick::ui {

// A main window of its own with the version line, the disclaimer text and the
// Decline and Accept buttons; not resizable, no default button, no shortcut.
// Only Accept accepts: Decline and the close box both close it unaccepted.
// Constructing and showing it does not block; mostra_disclaimer() waits for it.
class DisclaimerWindow : public ClosableWindow {
    Q_OBJECT
public:
    DisclaimerWindow();

    bool accepted() const noexcept { return accepted_; }
    QLabel* version_label() const noexcept { return version_; }
    QLabel* body_label() const noexcept { return body_; }
    QPushButton* decline_button() const noexcept { return decline_; }
    QPushButton* accept_button() const noexcept { return accept_; }

private:
    bool accepted_ = false;
    QLabel* version_ = nullptr;
    QLabel* body_ = nullptr;
    QPushButton* decline_ = nullptr;
    QPushButton* accept_ = nullptr;
};

// Shows the disclaimer centred and returns once it has been closed: true only
// when the user pressed Accept. Needs a QApplication.
bool mostra_disclaimer();

}  // namespace quenwick::ui
