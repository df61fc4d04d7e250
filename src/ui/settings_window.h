// The settings window shown when the program is started without a file.
#pragma once

namespace quenwick::ui {

// Builds the window from the current settings, shows it centred and returns
// when it has been closed. Needs a QApplication.
void mostra_config();

}  // namespace quenwick::ui
