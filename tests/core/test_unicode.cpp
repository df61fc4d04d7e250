// The UTF-8 helpers every layer relies on: what counts as valid text, how
// invalid bytes are repaired or dropped, lower-casing for comparisons that
// ignore letter case, and line-end conversion.
#include "core/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace quenwick::core {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct DecodeCase {
    std::string bytes;
    std::string replaced;  // one U+FFFD per maximal invalid subpart
    std::string dropped;
};

TEST(Utf8Decoding, EachMaximalInvalidSubpartBecomesOneReplacementOrIsDropped) {
    const DecodeCase cases[] = {
        {"plain ASCII", "plain ASCII", "plain ASCII"},
        {"s\xC3\xAC \xE2\x9A\xA0 \xF0\x9F\x98\x80", "s\xC3\xAC \xE2\x9A\xA0 \xF0\x9F\x98\x80",
         "s\xC3\xAC \xE2\x9A\xA0 \xF0\x9F\x98\x80"},
        {"a\x80" "b", "a" + R + "b", "ab"},
        {"\xC0\xAF", R + R, ""},                      // overlong lead byte, stray continuation
        {"\xE0\x80\xAF", R + R + R, ""},              // overlong three-byte form
        {"\xE1\x80", R, ""},                          // truncated at the end
        {"\xE1\x80" "A", R + "A", "A"},               // truncated before ASCII
        {"\xED\xA0\x80", R + R + R, ""},              // encoded surrogate
        {"\xF0\x9F\x98", R, ""},                      // truncated four-byte form
        {"\xF4\x90\x80\x80", R + R + R + R, ""},      // above U+10FFFF
        {"\xF5", R, ""},
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + R + R + R + "b" + R + "c" + R + R + "d", "abcd"},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        EXPECT_EQ(decode_utf8_replacing(c.bytes), c.replaced);
        EXPECT_EQ(decode_utf8_dropping(c.bytes), c.dropped);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.replaced);
    }
}

TEST(Utf8Validation, ValidPrefixEndsAtTheFirstBadByte) {
    EXPECT_EQ(utf8_valid_prefix(""), 0u);
    EXPECT_EQ(utf8_valid_prefix("abc"), 3u);
    EXPECT_EQ(utf8_valid_prefix("ab\xFF" "cd"), 2u);
    EXPECT_EQ(utf8_valid_prefix("\xC3\xA8\xC3"), 2u);  // "è" then half a character
    EXPECT_TRUE(is_valid_utf8(std::string("nul\0inside", 10)));
}

TEST(Utf8Lower, LowerCasesLatinGreekAndCyrillicAndLeavesTheRest) {
    const std::pair<std::string, std::string> cases[] = {
        {"TINTA PRISMO", "tinta prismo"},
        {"S\xC3\x8C", "s\xC3\xAC"},                                          // SÌ
        {"\xC3\x80\xC3\x89\xC3\x8E\xC3\x95\xC3\x9C\xC3\x98", "\xC3\xA0\xC3\xA9\xC3\xAE\xC3\xB5\xC3\xBC\xC3\xB8"},
        {"\xC3\x97\xC3\x9F", "\xC3\x97\xC3\x9F"},                            // × and ß have no other case
        {"\xC4\x9E\xC5\x81\xC5\x90\xC5\xB8", "\xC4\x9F\xC5\x82\xC5\x91\xC3\xBF"},  // ĞŁŐŸ
        {"\xC4\xB0", "i\xCC\x87"},                                           // İ: two code points
        {"\xC7\x84\xC7\x85\xC6\x81", "\xC7\x86\xC7\x86\xC9\x93"},            // Ǆǅ Ɓ
        {"\xCE\x86\xCE\x88\xCE\x89\xCE\x8C\xCE\x8F\xCE\xA3\xCE\xAB",
         "\xCE\xAC\xCE\xAD\xCE\xAE\xCF\x8C\xCF\x8E\xCF\x83\xCF\x8B"},        // ΆΈΉΌΏΣΫ
        {"\xD0\x81\xD0\x87\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2\xD3\x80",
         "\xD1\x91\xD1\x97\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\xD3\x8F"},  // ЁЇПРИВЕТӀ
        {"already lower 123 \xE2\x9A\xA0", "already lower 123 \xE2\x9A\xA0"},
        {"BAD\xFF" "BYTE", "bad\xFF" "byte"},                               // invalid bytes pass through
    };
    for (const auto& [text, lower] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(utf8_lower(text), lower);
    }
}

TEST(LineEnds, NormalizeAndConvertBackToCrLf) {
    const std::pair<std::string, std::string> normalized[] = {
        {"a\r\nb\rc\nd", "a\nb\nc\nd"},
        {"\r\r\n", "\n\n"},
        {"no line end", "no line end"},
    };
    for (const auto& [in, out] : normalized) {
        SCOPED_TRACE(::testing::PrintToString(in));
        EXPECT_EQ(normalize_newlines(in), out);
    }
    EXPECT_EQ(to_crlf("a\nb\n\n"), "a\r\nb\r\n\r\n");
    EXPECT_EQ(to_crlf("already\r\nCR LF\n"), "already\r\nCR LF\r\n");  // never CR CR LF
    EXPECT_EQ(to_crlf("\n"), "\r\n");
}

}  // namespace
}  // namespace quenwick::core
