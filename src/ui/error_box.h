// The error box: a modal message box titled "Quenwick" with the error icon
// and one OK button.
#pragma once

#include <string>

class QWidget;

namespace quenwick::ui {

// Shows the message and returns when the box has been closed. Without a
// parent a hidden main window is made and destroyed around it. Needs a
// QApplication.
void show_error(const std::string& message, QWidget* parent = nullptr);

}  // namespace quenwick::ui
