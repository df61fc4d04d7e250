// The window that asks which Orv plug-in a run should use, and the
// workflow::PluginChooser that opens it.
#pragma once

#include "ui/window_util.h"
#include "workflow/plugins.h"

#include <optional>
#include <string>
#include <vector>

class QPushButton;

namespace quenwick::ui {

// One button per plug-in, in PLUGINS order. A button records its plug-in and
// closes the window; the close box closes it without recording anything.
// There is no default button and no shortcut. Constructing and showing it
// does not block; scegli_plugin_dialog() waits for it.
class PluginChooserWindow : public ClosableWindow {
    Q_OBJECT
public:
    PluginChooserWindow();

    // The plug-in whose button was pressed; absent until then.
    const std::optional<std::string>& choice() const noexcept { return choice_; }
    // The buttons, in PLUGINS order.
    const std::vector<QPushButton*>& buttons() const noexcept { return buttons_; }
private:
    std::optional<std::string> choice_;
    std::vector<QPushButton*> buttons_;
};

// Chooses the plug-in in a dialog.
// Shows the chooser centred and returns when it has been closed: the chosen
// plug-in, or absent. Needs a QApplication.
std::optional<std::string> scegli_plugin_dialog();

// Asks through the chooser window. Needs a QApplication when asked.
class WindowPluginChooser : public workflow::PluginChooser {
public:
    std::optional<std::string> scegli_plugin_dialog() override;  // chooses the plug-in in the window
};

}  // namespace quenwick::ui
