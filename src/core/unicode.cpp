// UTF-8 handling without a Unicode library: texts from ExifTool, sidecars and
// file names arrive as bytes, and the program must tell valid text from
// invalid, repair it the way the user would expect, and compare names while
// ignoring letter case. Lower-casing covers the scripts a photographer's file
// and plug-in names plausibly use; everything else passes through unchanged.
#include "core/unicode.h"

#include <array>
#include <cstdint>

namespace quenwick::core {
namespace {

struct Decoded {
    char32_t code_point;
    std::size_t length;  // bytes consumed
    bool valid;          // false: `length` bytes form one maximal invalid subpart
};

constexpr bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Decodes the sequence starting at bytes[i]. An invalid sequence is reported
// with the length of its maximal subpart (the longest prefix that could still
// have begun a well-formed sequence, at least one byte), the rule Unicode
// recommends for substituting U+FFFD.
Decoded decode_at(std::string_view bytes, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) return {b0, 1, true};

    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    char32_t cp;
    if (in(b0, 0xC2, 0xDF)) {
        need = 1, cp = b0 & 0x1F;
    } else if (in(b0, 0xE0, 0xEF)) {
        need = 2, cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;       // no overlong forms
        else if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (in(b0, 0xF0, 0xF4)) {
        need = 3, cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;       // no overlong forms
        else if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {0, 1, false};
    }

    std::size_t n = 1;
    for (std::size_t k = 0; k < need; ++k, ++n) {
        if (i + n >= bytes.size()) return {0, n, false};
        const auto b = static_cast<unsigned char>(bytes[i + n]);
        if (!(k == 0 ? in(b, lo, hi) : in(b, 0x80, 0xBF))) return {0, n, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, n, true};
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

template <class OnInvalid>
std::string decode(std::string_view bytes, OnInvalid on_invalid) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Decoded d = decode_at(bytes, i);
        if (d.valid) out.append(bytes.substr(i, d.length));
        else on_invalid(out);
        i += d.length;
    }
    return out;
}

// Lower-case mappings of Unicode's data for U+0000..U+024F and U+0370..U+052F,
// as runs: every code point from `first` to `last` in steps of `stride` maps
// to itself plus `delta`. U+0130 is the one capital here whose full lower
// case is two code points and is handled on its own.
struct LowerRun {
    char16_t first, last;
    std::uint8_t stride;
    std::int16_t delta;
};
constexpr std::array<LowerRun, 85> kLowerRuns = {{
    {0x0041, 0x005A, 1, 32},     {0x00C0, 0x00D6, 1, 32},   {0x00D8, 0x00DE, 1, 32},
    {0x0100, 0x012E, 2, 1},      {0x0132, 0x0136, 2, 1},    {0x0139, 0x0147, 2, 1},
    {0x014A, 0x0176, 2, 1},      {0x0178, 0x0178, 1, -121}, {0x0179, 0x017D, 2, 1},
    {0x0181, 0x0181, 1, 210},    {0x0182, 0x0184, 2, 1},    {0x0186, 0x0186, 1, 206},
    {0x0187, 0x0187, 1, 1},      {0x0189, 0x018A, 1, 205},  {0x018B, 0x018B, 1, 1},
    {0x018E, 0x018E, 1, 79},     {0x018F, 0x018F, 1, 202},  {0x0190, 0x0190, 1, 203},
    {0x0191, 0x0191, 1, 1},      {0x0193, 0x0193, 1, 205},  {0x0194, 0x0194, 1, 207},
    {0x0196, 0x0196, 1, 211},    {0x0197, 0x0197, 1, 209},  {0x0198, 0x0198, 1, 1},
    {0x019C, 0x019C, 1, 211},    {0x019D, 0x019D, 1, 213},  {0x019F, 0x019F, 1, 214},
    {0x01A0, 0x01A4, 2, 1},      {0x01A6, 0x01A6, 1, 218},  {0x01A7, 0x01A7, 1, 1},
    {0x01A9, 0x01A9, 1, 218},    {0x01AC, 0x01AC, 1, 1},    {0x01AE, 0x01AE, 1, 218},
    {0x01AF, 0x01AF, 1, 1},      {0x01B1, 0x01B2, 1, 217},  {0x01B3, 0x01B5, 2, 1},
    {0x01B7, 0x01B7, 1, 219},    {0x01B8, 0x01B8, 1, 1},    {0x01BC, 0x01BC, 1, 1},
    {0x01C4, 0x01C4, 1, 2},      {0x01C5, 0x01C5, 1, 1},    {0x01C7, 0x01C7, 1, 2},
    {0x01C8, 0x01C8, 1, 1},      {0x01CA, 0x01CA, 1, 2},    {0x01CB, 0x01DB, 2, 1},
    {0x01DE, 0x01EE, 2, 1},      {0x01F1, 0x01F1, 1, 2},    {0x01F2, 0x01F4, 2, 1},
    {0x01F6, 0x01F6, 1, -97},    {0x01F7, 0x01F7, 1, -56},  {0x01F8, 0x021E, 2, 1},
    {0x0220, 0x0220, 1, -130},   {0x0222, 0x0232, 2, 1},    {0x023A, 0x023A, 1, 10795},
    {0x023B, 0x023B, 1, 1},      {0x023D, 0x023D, 1, -163}, {0x023E, 0x023E, 1, 10792},
    {0x0241, 0x0241, 1, 1},      {0x0243, 0x0243, 1, -195}, {0x0244, 0x0244, 1, 69},
    {0x0245, 0x0245, 1, 71},     {0x0246, 0x024E, 2, 1},    {0x0370, 0x0372, 2, 1},
    {0x0376, 0x0376, 1, 1},      {0x037F, 0x037F, 1, 116},  {0x0386, 0x0386, 1, 38},
    {0x0388, 0x038A, 1, 37},     {0x038C, 0x038C, 1, 64},   {0x038E, 0x038F, 1, 63},
    {0x0391, 0x03A1, 1, 32},     {0x03A3, 0x03AB, 1, 32},   {0x03CF, 0x03CF, 1, 8},
    {0x03D8, 0x03EE, 2, 1},      {0x03F4, 0x03F4, 1, -60},  {0x03F7, 0x03F7, 1, 1},
    {0x03F9, 0x03F9, 1, -7},     {0x03FA, 0x03FA, 1, 1},    {0x03FD, 0x03FF, 1, -130},
    {0x0400, 0x040F, 1, 80},     {0x0410, 0x042F, 1, 32},   {0x0460, 0x0480, 2, 1},
    {0x048A, 0x04BE, 2, 1},      {0x04C0, 0x04C0, 1, 15},   {0x04C1, 0x04CD, 2, 1},
    {0x04D0, 0x052E, 2, 1},
}};

char32_t lower_simple(char32_t cp) {
    for (const LowerRun& run : kLowerRuns) {
        if (cp < run.first) break;  // the runs are sorted
        if (cp <= run.last && (cp - run.first) % run.stride == 0)
            return static_cast<char32_t>(static_cast<std::int32_t>(cp) + run.delta);
    }
    return cp;
}

}  // namespace

std::size_t utf8_valid_prefix(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Decoded d = decode_at(bytes, i);
        if (!d.valid) break;
        i += d.length;
    }
    return i;
}

bool is_valid_utf8(std::string_view bytes) { return utf8_valid_prefix(bytes) == bytes.size(); }

std::string decode_utf8_replacing(std::string_view bytes) {
    return decode(bytes, [](std::string& out) { out += "\xEF\xBF\xBD"; });
}

std::string decode_utf8_dropping(std::string_view bytes) {
    return decode(bytes, [](std::string&) {});
}

std::string utf8_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decode_at(text, i);
        if (!d.valid) {
            out.append(text.substr(i, d.length));  // not ours to repair here
        } else if (d.code_point == 0x0130) {
            out += "i\xCC\x87";  // capital I with dot above: i + combining dot above
        } else {
            append_utf8(out, lower_simple(d.code_point));
        }
        i += d.length;
    }
    return out;
}

std::string normalize_newlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string_view trim_blanks(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\v\f";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string to_crlf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An LF that already ends a CR LF is left alone, so the conversion
        // never produces CR CR LF.
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

}  // namespace quenwick::core
