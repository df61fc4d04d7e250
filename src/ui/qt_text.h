// The program's texts are UTF-8 std::strings; the windows speak QString.
#pragma once

#include "core/texts.h"

#include <QString>

#include <string_view>

namespace quenwick::ui {

inline QString qs(std::string_view utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

// The text of a key in the language in force, for a widget.
inline QString tr_key(std::string_view key) { return qs(core::t(key)); }

}  // namespace quenwick::ui
