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
// A path for a Windows file call: wide, and when it is too long for the
// classic limit of 260 characters made whole and written in the
// extended-length form ("\\?\..."), which Windows takes up to 32767.
// Raises as wide(), or when the path cannot be made whole.
std::wstring wide_path(const std::string& utf8_path);

}  // namespace quenwick::platform

#endif
