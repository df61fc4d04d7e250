// Everything the settings window and its openers hand over to the desktop:
// the folder and file pickers, the error box, other programs and web
// addresses. The windows reach these only through Desktop, so that tests can
// answer a picker or an error box and see what would have been launched,
// without a real dialog or browser.
#pragma once

#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace quenwick::ui {

// One entry of a file picker's type list: a label and a pattern, shown as
// "label (pattern)".
struct FileFilter {
    std::string label;
    std::string pattern;
};

class Desktop {
public:
    virtual ~Desktop() = default;

    // The chosen folder, or absent when the user cancelled.
    virtual std::optional<std::string> pick_folder(QWidget* parent, const std::string& title,
                                                   const std::string& start) = 0;
    // The chosen file, or absent when the user cancelled; the first filter is
    // the one selected when the picker opens.
    virtual std::optional<std::string> pick_file(QWidget* parent, const std::string& title,
                                                 const std::string& start,
                                                 const std::vector<FileFilter>& filters) = 0;
    // The error box titled "Quenwick"; returns when it has been closed.
    virtual void show_error(QWidget* parent, const std::string& message) = 0;
    // Opens a file with its default application; false when none could be
    // started.
    virtual bool open_with_default_app(const std::string& path) = 0;
    // Hands an address to the web browser; whether it opened is not known.
    virtual void open_url(const std::string& url) = 0;
    // Starts a program and leaves it running; raises platform::FileSystemError
    // when it cannot be started.
    virtual void start_detached(const std::vector<std::string>& argv) = 0;
};

// The real desktop: Qt's pickers, the program's error box, Qt's desktop
// services and the platform layer's process start.
Desktop& system_desktop();

}  // namespace quenwick::ui
