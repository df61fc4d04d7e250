// The real windows behind a run, and the one place that makes the
// QApplication. Qt ends the process with abort() when its platform plug-in
// cannot reach the display; that is turned into a message on standard error
// and the program's own failure status, so a run started without a usable
// desktop never dies with a crash report and never loses its message.
#include "app/desktop_shell.h"

#include "core/log.h"
#include "core/settings.h"
#include "platform/error.h"
#include "platform/platform.h"
#include "ui/disclaimer.h"
#include "ui/error_box.h"
#include "ui/plugin_chooser.h"
#include "ui/settings_window.h"

#include <QApplication>
#include <QString>

#include <cstdio>
#include <cstdlib>

namespace quenwick::app {
namespace {

// QApplication keeps references to these for its whole life. The user's
// arguments are never handed to Qt: a TIFF path such as "-platform" or
// "-stylesheet" would be taken as one of Qt's own options.
int g_qt_argc = 1;
char g_program_name[] = "quenwick";
char* g_qt_argv[] = {g_program_name, nullptr};

QtMessageHandler g_previous_handler = nullptr;
const std::string* g_message_to_keep = nullptr;

void exit_instead_of_abort(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type != QtFatalMsg) {
        g_previous_handler(type, context, text);
        return;
    }
    const std::string reason = text.toStdString();
    std::fprintf(stderr, "Quenwick: cannot open a window: %s\n", reason.c_str());
    core::log_error("Cannot open a window: %s", reason);
    if (g_message_to_keep != nullptr) std::fprintf(stderr, "Quenwick: %s\n", g_message_to_keep->c_str());
    std::fflush(stderr);
    std::_Exit(EXIT_RUN_FAILED);
}

#if !defined(_WIN32) && !defined(__APPLE__)
bool env_set(const char* name) {
    const std::optional<std::string> value = platform::get_env(name);
    return value && !value->empty();
}
#endif

}  // namespace

class DesktopChooser : public ui::WindowPluginChooser {
public:
    explicit DesktopChooser(DesktopShell& shell) : shell_(shell) {}
    std::optional<std::string> scegli_plugin_dialog() override {
        shell_.ensure_application();
        return ui::WindowPluginChooser::scegli_plugin_dialog();
    }

private:
    DesktopShell& shell_;
};

DisplayError::DisplayError(const std::string& text, std::source_location where) : platform::Error(kKind, text, where) {}

bool can_show_windows() {
#if defined(_WIN32) || defined(__APPLE__)
    return true;
#else
    return env_set("QT_QPA_PLATFORM") || env_set("DISPLAY") || env_set("WAYLAND_DISPLAY");
#endif
}

DesktopShell::DesktopShell() = default;
DesktopShell::~DesktopShell() = default;

void DesktopShell::ensure_application(const std::string* message) {
    if (QApplication::instance() != nullptr) return;
    if (!can_show_windows())
        throw DisplayError("no display to show a window on (DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are unset)");
    g_message_to_keep = message;
    g_previous_handler = qInstallMessageHandler(exit_instead_of_abort);
    application_ = std::make_unique<QApplication>(g_qt_argc, g_qt_argv);
    qInstallMessageHandler(g_previous_handler);
    g_message_to_keep = nullptr;
    // Each window runs a loop of its own; closing one must not end the next.
    QApplication::setQuitOnLastWindowClosed(false);
}

bool DesktopShell::mostra_disclaimer() {
    ensure_application();
    return ui::mostra_disclaimer();
}

void DesktopShell::show_error(const std::string& message) {
    ensure_application(&message);
    ui::show_error(message);
}

void DesktopShell::mostra_config() {
    ensure_application();
    ui::mostra_config();
}

workflow::WorkflowResult DesktopShell::esegui_workflow(const std::string& path) {
    DesktopChooser chooser(*this);
    return workflow::esegui_workflow(path, chooser, core::settings(), workflow::real_run_tools());
}

}  // namespace quenwick::app
