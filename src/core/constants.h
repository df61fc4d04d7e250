// Program-wide constants shared by every layer.
#pragma once

#include "core/version.h"

#include <array>
#include <string_view>

namespace quenwick::core {

// The plug-ins of the Orv Collection. The order is the priority of detection
// in texts and file names and the order of buttons and radio buttons.
inline constexpr std::array<std::string_view, 4> PLUGINS = {
    "Tinta Prismo", "Mono Prismo", "Grana Prismo", "Lustra"};
// The plug-in of a first start, until the user chooses another.
inline constexpr std::string_view DEFAULT_PLUGIN = "Tinta Prismo";

}  // namespace quenwick::core
