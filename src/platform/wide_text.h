// UTF-8, the program's text everywhere, to and from the UTF-16 that Windows
// takes and gives (paths, arguments, environment). Windows only: no other
// system needs wide characters.
#pragma once

#ifdef _WIN32

#include <string>
#include <string_view>

namespace quenwick::platform {

// Raises FileSystemError (EINVAL) for bytes that are not UTF-8, so a bad name
// never reaches a Windows call half-converted.
std::wstring wide(std::string_view utf8_text);
// An unpaired surrogate becomes U+FFFD.
std::string utf8(std::wstring_view wide_text);

}  // namespace quenwick::platform

#endif
