// One run of the program, from loading the settings to the end line of the
// log, behind the windows it may need. main() hands it the real windows;
// tests hand it stand-ins that record what was asked.
#pragma once

#include "workflow/workflow.h"

#include <string>
#include <vector>

namespace quenwick::app {

// What a run asks of the desktop. A window that cannot be shown at all (no
// display) raises an error instead.
class Shell {
public:
    virtual ~Shell() = default;
    // Shows the disclaimer.
    // true only when the user pressed Accept.
    virtual bool mostra_disclaimer() = 0;
    virtual void show_error(const std::string& message) = 0;
    // Shows the settings window.
    // Returns when the settings window has been closed.
    virtual void mostra_config() = 0;
    // Runs the workflow: one edit of the handed-over TIFF at `path`.
    virtual workflow::WorkflowResult esegui_workflow(const std::string& path) = 0;
};

// The exit status of a run that could not do its job for a reason outside
// the run's own paths: the settings could not be loaded, or a window that
// was needed could not be shown.
inline constexpr int EXIT_RUN_FAILED = 1;

// The whole run; `args` are the arguments after the program's own path, in
// UTF-8. Returns the exit status: 0 on every path of a normal run (a declined
// disclaimer and a failed edit included). Never raises.
int run(const std::vector<std::string>& args, Shell& shell);

// "['a', 'C:\\\\x']": each argument in the log's quoted form.
std::string format_argv(const std::vector<std::string>& args);

}  // namespace quenwick::app
