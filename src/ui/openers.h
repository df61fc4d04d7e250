// The help and log openers behind the settings window's buttons. Both hand
// the file to another program and never wait for it.
#pragma once

#include "ui/desktop.h"

#include <string>

class QWidget;

namespace quenwick::ui {

inline constexpr const char* HELP_FILE = "Quenwick_Help.html";  // the help page, in "help" beside the program

// The app folder, "help" and HELP_FILE joined.
std::string get_help_path();
// The address the browser is given when the help page has no default
// application: "file:///" and the path with forward slashes.
std::string help_file_address(const std::string& path);

// Opens the help page at the part in the language in force, with its default
// application, else in the browser; reports a missing page in an error box
// over `parent`.
void apri_help(QWidget* parent = nullptr, Desktop& desktop = system_desktop());
// Opens the log.
// Creates the log file empty when it is missing and shows it in the system's
// text viewer (Notepad on Windows); reports a viewer that cannot be started.
void apri_log(QWidget* parent = nullptr, Desktop& desktop = system_desktop());

}  // namespace quenwick::ui
