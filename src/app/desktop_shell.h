// The real windows behind a run. The QApplication is made only when a window
// is actually needed, so a run that asks nothing and reports nothing needs no
// display at all, and a run that needs a window where none can be shown
// learns it as an error instead of an abort.
#pragma once

#include "app/entry.h"
#include "platform/error.h"

#include <memory>
#include <string>

class QApplication;

namespace quenwick::app {

// A window is needed and there is no display to show it on.
class DisplayError : public platform::Error {
public:
    static constexpr const char* kKind = "DisplayError";
    explicit DisplayError(const std::string& text, std::source_location where = std::source_location::current());
};

// Whether a window can be shown at all: always on Windows; elsewhere only
// with a display (DISPLAY or WAYLAND_DISPLAY) or a chosen Qt platform
// (QT_QPA_PLATFORM, e.g. "offscreen").
bool can_show_windows();

class DesktopShell : public Shell {
public:
    DesktopShell();
    ~DesktopShell() override;
    DesktopShell(const DesktopShell&) = delete;
    DesktopShell& operator=(const DesktopShell&) = delete;

    bool mostra_disclaimer() override;  // shows the disclaimer
    void show_error(const std::string& message) override;
    void mostra_config() override;  // shows the settings window
    // Runs the workflow with the chooser window, which makes the QApplication
    // only when the chooser is really shown.
    workflow::WorkflowResult esegui_workflow(const std::string& path) override;

    // Makes the QApplication unless one exists. Raises DisplayError when no
    // window can be shown. Should Qt still fail to reach the display, the
    // process ends with EXIT_RUN_FAILED after printing Qt's reason and
    // `message`, if given, to standard error.
    void ensure_application(const std::string* message = nullptr);

private:
    std::unique_ptr<QApplication> application_;
};

}  // namespace quenwick::app
