// Where the Orv Collection is installed: found among the programs folders on
// a first start, or worked out from the plug-in executable that older
// versions kept in their settings file.
#pragma once

#include <optional>
#include <string>

namespace quenwick::core {

// The newest "Orv Collection N" entry in the "Vyr" folder of the first
// programs folder (ProgramFiles, ProgramW6432, ProgramFiles(x86)) that holds
// one; absent when none does. Never fails: folders that are missing or
// cannot be listed are passed over.
std::optional<std::string> autodetect_orv_base();

struct DerivedBase {
    std::optional<std::string> base;
    std::string plugin;
};
// Internal, declared for the settings loader and the tests: the base folder
// and plug-in from a plug-in's executable path (the legacy key orv_exe_path).
DerivedBase _deriva_base_da_exe(const std::string& exe_path);

}  // namespace quenwick::core
