// UTF-8 helpers shared by every layer: validation, the two lenient decodings
// the program needs, lower-casing for comparisons that ignore letter case,
// and line-end conversion.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quenwick::core {

bool is_valid_utf8(std::string_view bytes);
// Length of the longest valid UTF-8 prefix: the offset of the first bad byte,
// or bytes.size() when the whole text is valid.
std::size_t utf8_valid_prefix(std::string_view bytes);
// Each maximal invalid sequence becomes U+FFFD; never fails.
std::string decode_utf8_replacing(std::string_view bytes);
// Invalid bytes are dropped; never fails.
std::string decode_utf8_dropping(std::string_view bytes);
// Full lower-casing of valid UTF-8 (ASCII, Latin, Greek and Cyrillic capitals,
// "Ì" included); other characters unchanged.
std::string utf8_lower(std::string_view text);
// The text without the blanks (space, tab, line ends, vertical tab, form
// feed) at either end.
std::string_view trim_blanks(std::string_view text);
// CR LF and lone CR become LF.
std::string normalize_newlines(std::string_view text);
// Every LF becomes CR LF; an LF already preceded by CR is left as it is.
std::string to_crlf(std::string_view text);

}  // namespace quenwick::core
