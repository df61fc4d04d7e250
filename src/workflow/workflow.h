// One edit of one handed-over TIFF, from hand-over to result. It must never
// lose the user's image: every change before the plug-in runs is made after a
// full backup, and every way out restores, removes or keeps that backup.
#pragma once

#include "core/settings.h"
#include "workflow/plugins.h"
#include "workflow/run_tools.h"

#include <string>

namespace quenwick::workflow {

struct WorkflowResult {
    bool ok = false;
    // ok: "cancelled", "no_edits" or "done" (only logged); otherwise a
    // localised message for the error box.
    std::string text;
};

// Runs the workflow on the handed-over TIFF `P` with `settings`; `chooser`
// is asked when the plug-in must be chosen, and `tools` start ExifTool and
// the plug-in (real_run_tools() in the program).
WorkflowResult esegui_workflow(const std::string& P, PluginChooser& chooser, const core::Settings& settings,
                               RunTools& tools);

}  // namespace quenwick::workflow
