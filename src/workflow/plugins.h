// Which plug-in a run uses and where its executable lies.
#pragma once

#include "core/settings.h"

#include <optional>
#include <stop_token>
#include <string>

namespace quenwick::workflow {

// The chooser window, reached through this interface so that the workflow
// stays free of the window toolkit and tests can answer it.
class PluginChooser {
public:
    virtual ~PluginChooser() = default;
    // Chooses the plug-in in a dialog.
    // The plug-in whose button was pressed, or absent when the window was closed.
    virtual std::optional<std::string> scegli_plugin_dialog() = 0;
};

// Determines the run's plug-in: ORV_PLUGIN when ASK_PLUGIN is off, else the sidecar's or the chooser's.
std::optional<std::string> determina_plugin(const std::string& sidecar_path, PluginChooser& chooser,
                                            const core::Settings& settings);
// Detects the plug-in from the JSON: the first of PLUGINS named in the file, any case.
std::optional<std::string> rileva_plugin_da_json(const std::string& path);
// The plug-in's executable under the base folder, or absent. Public despite
// its underscore: the design's name for a helper that the workflow and the
// settings window share. A
// search asked to stop gives up between two folder entries and returns
// absent; its answer is then meaningless.
std::optional<std::string> _find_plugin_exe(const std::string& base, const std::string& plugin,
                                            std::stop_token stop = {});

}  // namespace quenwick::workflow
