// The sidecar's JSON: what goes in comes out in the one layout the host and
// the plug-ins exchange, and what is not JSON (or not UTF-8) is refused with
// an error that says where.
#include "workflow/json.h"

#include "platform/error.h"
#include "platform/platform.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <source_location>
#include <string>

namespace quenwick::workflow::json {
namespace {

struct RoundTrip {
    const char* what;
    std::string in;
    std::string out;
};

TEST(Json, RoundTripsInTheSidecarLayout) {
    const RoundTrip cases[] = {
        {"member order kept", R"({"b": 1, "a": 2, "c": 3})", "{\r\n  \"b\": 1,\r\n  \"a\": 2,\r\n  \"c\": 3\r\n}"},
        {"repeated name: first place, last value", R"({"a": 1, "b": 2, "a": 3})",
         "{\r\n  \"a\": 3,\r\n  \"b\": 2\r\n}"},
        {"repeated name in a nested object", R"({"x": {"k": 1, "k": [true]}})",
         "{\r\n  \"x\": {\r\n    \"k\": [\r\n      true\r\n    ]\r\n  }\r\n}"},
        {"three occurrences, containers among them", R"({"a": [1, 2], "b": 0, "a": {"x": 1}, "a": 3})",
         "{\r\n  \"a\": 3,\r\n  \"b\": 0\r\n}"},
        {"repeated names inside a value that a later one replaces", R"({"a": {"k": 1, "k": 2}, "a": {"k": 3, "k": 4}})",
         "{\r\n  \"a\": {\r\n    \"k\": 4\r\n  }\r\n}"},
        {"names alike but for an escape", R"({"\u0061": 1, "a": 2})", "{\r\n  \"a\": 2\r\n}"},
        {"big integer keeps its digits", "123456789012345678901234567890", "123456789012345678901234567890"},
        {"big negative integer", "-98765432109876543210987654321", "-98765432109876543210987654321"},
        {"integer far beyond the double range", std::string(400, '7'), std::string(400, '7')},
        {"long integers inside containers", "[-" + std::string(320, '1') + ", {\"n\": 1" + std::string(330, '0') + "}]",
         "[\r\n  -" + std::string(320, '1') + ",\r\n  {\r\n    \"n\": 1" + std::string(330, '0') + "\r\n  }\r\n]"},
        {"number-like text in strings stays text", R"({"1e400": "-0 NaN 12"})", "{\r\n  \"1e400\": \"-0 NaN 12\"\r\n}"},
        {"minus zero integer", "-0", "0"},
        {"zero", "0", "0"},
        {"0.1", "0.1", "0.1"},
        {"1e-05 from its fixed form", "0.00001", "1e-05"},
        {"0.0001 stays fixed", "0.0001", "0.0001"},
        {"1e16 in exponent form", "1e16", "1e+16"},
        {"1E+16 upper case", "1E+16", "1e+16"},
        {"15 digits stay fixed", "1000000000000000.0", "1000000000000000.0"},
        {"float beyond 2^53", "123456789012345680.0", "1.2345678901234568e+17"},
        {"large exponent", "1.5e300", "1.5e+300"},
        {"small exponent", "2.5E-100", "2.5e-100"},
        {"whole float gets .0", "1.0", "1.0"},
        {"exponent giving a whole value", "1e2", "100.0"},
        {"trailing zeros dropped", "2.50", "2.5"},
        {"shortest round trip", "0.30000000000000004", "0.30000000000000004"},
        {"minus zero float keeps its sign", "-0.0", "-0.0"},
        {"overflow becomes Infinity", "1e400", "Infinity"},
        {"negative overflow", "-1e400", "-Infinity"},
        {"underflow becomes zero", "1e-400", "0.0"},
        {"NaN", "NaN", "NaN"},
        {"Infinity", "Infinity", "Infinity"},
        {"-Infinity", "-Infinity", "-Infinity"},
        {"NaN and Infinity inside", R"([NaN, -Infinity])", "[\r\n  NaN,\r\n  -Infinity\r\n]"},
        {"only the short escapes, solidus as itself", R"("q\" b\\ s\/ \b\f\n\r\t")", R"("q\" b\\ s/ \b\f\n\r\t")"},
        {"other control characters in lower-case hex", R"("\u0001\u001F\u0000")", R"("\u0001\u001f\u0000")"},
        {"non-ASCII escapes become characters", R"("\u00e9\u20AC\ud83d\ude00")", "\"é€😀\""},
        {"non-ASCII kept as itself", "{\"città\": \"perché ✓\"}", "{\r\n  \"città\": \"perché ✓\"\r\n}"},
        {"DEL and U+2028 not escaped", "\"\x7f\xe2\x80\xa8\"", "\"\x7f\xe2\x80\xa8\""},
        {"nesting", R"({"a": [1, {"b": []}, {}], "c": {"d": null, "e": false}})",
         "{\r\n  \"a\": [\r\n    1,\r\n    {\r\n      \"b\": []\r\n    },\r\n    {}\r\n  ],\r\n"
         "  \"c\": {\r\n    \"d\": null,\r\n    \"e\": false\r\n  }\r\n}"},
        {"empty object", " {} ", "{}"},
        {"empty array", "[ ]", "[]"},
        {"string at the root", R"("x")", R"("x")"},
        {"literals at the root", "true", "true"},
        {"CR LF and tabs as whitespace", "{\r\n\t\"a\" :\r\n1\r\n}\r\n", "{\r\n  \"a\": 1\r\n}"},
        {"empty name", R"({"": 1})", "{\r\n  \"\": 1\r\n}"},
    };
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.what);
        const Value parsed = parse(c.in);
        EXPECT_EQ(write(parsed), c.out);
        EXPECT_EQ(write(parse(write(parsed))), c.out) << "a second round trip changes nothing";
        EXPECT_EQ(reformat(c.in), c.out) << "without the tree";
        EXPECT_NO_THROW(check(c.in));
    }
}

TEST(Json, OutputEndsWithoutLineBreak) {
    const std::string out = write(parse("{\"a\": [1]}\n"));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '}');
}

struct Refusal {
    const char* what;
    std::string in;
    const char* kind;
    const char* text_part;  // a piece of the error's text
};

TEST(Json, RefusesWhatIsNotOneJsonValueSayingWhere) {
    const Refusal cases[] = {
        {"byte-order mark", "\xEF\xBB\xBF{}", "JsonError", "line 1, column 1 (byte 0)"},
        {"not UTF-8", "{\"a\": \"\xff\"}", "EncodingError", "0xff at offset 7"},
        {"truncated UTF-8 at the end", "\"caf\xc3", "EncodingError", "offset 4"},
        {"missing colon", "{\"a\" 1}", "JsonError", "line 1, column 6 (byte 5): Missing a colon"},
        {"position on a later line", "{\r\n  \"é\": 1,\r\n}", "JsonError", "line 3, column 1"},
        {"empty text", "", "JsonError", "The document is empty."},
        {"only blanks", "  \r\n", "JsonError", "The document is empty."},
        {"two values", "{} {}", "JsonError", "must not be followed by other values"},
        {"NUL after the value", std::string("{}\0{}", 5), "JsonError", "byte 2"},
        {"trailing comma", "[1, 2,]", "JsonError", "line 1"},
        {"single quotes", "{'a': 1}", "JsonError", "line 1"},
        {"raw control character in a string", "\"a\tb\"", "JsonError", "line 1"},
        {"Inf is not a spelling of Infinity", "Inf", "JsonError", "Invalid value."},
        {"-NaN", "-NaN", "JsonError", "Invalid value."},
        {"leading zeros", "012", "JsonError", "line 1"},
        {"fraction without digits", "[1.]", "JsonError", "line 1, column 4"},
        {"exponent without digits", "1e+", "JsonError", "line 1"},
        {"number glued to a word", "[12abc]", "JsonError", "line 1"},
        {"lone low surrogate", R"("\udc00")", "JsonError", "surrogate"},
        {"lone high surrogate", R"("\ud800x")", "JsonError", "surrogate"},
        {"too deep", std::string(MAX_DEPTH + 1, '[') + std::string(MAX_DEPTH + 1, ']'), "JsonError",
         "Nesting deeper than"},
        {"very deep does not exhaust the stack", std::string(1000000, '['), "JsonError", "Nesting deeper than"},
    };
    const struct {
        const char* name;
        void (*read)(const std::string&);
    } readers[] = {
        {"parse", [](const std::string& text) { (void)parse(text); }},
        {"check", [](const std::string& text) { check(text); }},
        {"reformat", [](const std::string& text) { (void)reformat(text); }},
    };
    for (const Refusal& c : cases) {
        for (const auto& reader : readers) {
            SCOPED_TRACE(std::string(c.what) + ", " + reader.name);
            try {
                reader.read(c.in);
                ADD_FAILURE() << "accepted";
            } catch (const platform::Error& e) {
                EXPECT_EQ(e.kind(), c.kind);
                // Caught by its type, not by its name.
                const bool typed = std::string(c.kind) == JsonError::kKind
                                       ? dynamic_cast<const JsonError*>(&e) != nullptr
                                       : dynamic_cast<const platform::EncodingError*>(&e) != nullptr;
                EXPECT_TRUE(typed);
                EXPECT_NE(std::string(e.what()).find(c.text_part), std::string::npos) << e.what();
                // Raised in the reader itself, not in the helper that words the error.
                const std::string function = e.where().function_name();
                EXPECT_TRUE(std::string(e.where().file_name()).ends_with("json.cpp")) << e.where().file_name();
                EXPECT_EQ(function.find("json_error"), std::string::npos) << function;
                EXPECT_EQ(function.find("encoding_error"), std::string::npos) << function;
            }
        }
    }
}

// The log's trace says "raised in" a function, file and line: the place that
// found the fault, not the helper that words the error.
TEST(Json, ErrorsNameThePlaceThatRaisedThem) {
    auto raised_at = [](const std::string& text) -> std::source_location {
        try {
            parse(text);
        } catch (const platform::Error& e) {
            return e.where();
        }
        ADD_FAILURE() << "accepted";
        return {};
    };
    // A byte-order mark and a syntax error are refused at two places in the reader.
    const std::source_location bom = raised_at("\xEF\xBB\xBF{}");
    const std::source_location syntax = raised_at("{\"a\" 1}");
    EXPECT_NE(bom.line(), syntax.line());
    EXPECT_NE(std::string(bom.file_name()).find("json.cpp"), std::string::npos);

    // require_utf8 raises as its caller: here, this test.
    try {
        require_utf8("caf\xe9");
        ADD_FAILURE() << "accepted";
    } catch (const platform::EncodingError& e) {
        const std::string here = std::source_location::current().file_name();
        EXPECT_EQ(e.where().file_name(), here);
        EXPECT_NE(std::string(e.where().function_name()).find("ErrorsNameThePlaceThatRaisedThem"), std::string::npos)
            << e.where().function_name();
        const std::string trace = platform::trace_of(e);
        EXPECT_NE(trace.find("raised in "), std::string::npos) << trace;
        EXPECT_NE(trace.find(" at " + here + ":" + std::to_string(e.where().line())), std::string::npos) << trace;
    }
}

// A sidecar is outside input. The one written from a saved tag stays within
// the size that the next run reads (and so does the memory that writing it
// takes); what is not JSON is still told apart from what is too large, so
// that it is written raw as before. The rule is shown on a small limit; the
// real one is checked at its edge below.
TEST(Json, ReformatRefusesAResultLargerThanTheSidecarLimit) {
    const std::size_t limit = 64 << 10;
    std::string deep_and_wide = std::string(MAX_DEPTH - 1, '[') + "[0";
    while (deep_and_wide.size() < 2000) deep_and_wide += ",0";  // each 0 printed after 1022 blanks
    deep_and_wide += std::string(MAX_DEPTH, ']');
    std::string many_values = "[0";
    while (many_values.size() < limit + 2) many_values += ",0";
    enum Outcome { written, too_large, not_json };
    const struct {
        const char* what;
        std::string in;
        Outcome outcome;
    } cases[] = {
        {"a string just within the limit", "\"" + std::string(limit - 2, 's') + "\"", written},
        {"a string one byte too long", "\"" + std::string(limit - 1, 's') + "\"", too_large},
        {"a small text that nesting makes large", deep_and_wide, too_large},
        {"more values than a sidecar can hold", many_values + "]", too_large},
        {"the same, unterminated", many_values, not_json},
        {"large only for its blanks", std::string(limit + 100, ' ') + R"({"a": 1})" + std::string(1000, '\n'), written},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        switch (c.outcome) {
        case written: {
            const std::string out = reformat(c.in, limit);
            EXPECT_LE(out.size(), limit);
            EXPECT_EQ(out, write(parse(c.in)));
            break;
        }
        case too_large:
            try {
                (void)reformat(c.in, limit);
                ADD_FAILURE() << "accepted";
            } catch (const TooLargeError& e) {
                EXPECT_NE(std::string(e.what()).find("65536 bytes"), std::string::npos) << e.what();
            }
            EXPECT_NO_THROW(check(c.in)) << "the preparation does not write it";
            break;
        case not_json: EXPECT_THROW((void)reformat(c.in, limit), JsonError); break;
        }
    }
}

TEST(Json, ReformatTakesTheRealSidecarLimitByDefault) {
    const std::string at_limit = "\"" + std::string(MAX_SIDECAR_BYTES - 2, 's') + "\"";
    EXPECT_EQ(reformat(at_limit).size(), MAX_SIDECAR_BYTES);
    try {
        (void)reformat("\"" + std::string(MAX_SIDECAR_BYTES - 1, 's') + "\"");
        ADD_FAILURE() << "accepted";
    } catch (const TooLargeError& e) {
        EXPECT_NE(std::string(e.what()).find("larger than 16 MiB"), std::string::npos) << e.what();
    }
}

TEST(Json, ASidecarFileOverTheLimitIsRefusedBeforeItIsRead) {
    quenwick::test::TempDir dir;
    const std::string at_limit = dir / "at limit.json";
    const std::string over = dir / "over.json";
    platform::write_file(at_limit, std::string(MAX_SIDECAR_BYTES, ' '));
    platform::write_file(over, std::string(MAX_SIDECAR_BYTES + 1, ' '));
    EXPECT_NO_THROW(check_sidecar_size(at_limit));
    try {
        check_sidecar_size(over);
        ADD_FAILURE() << "accepted";
    } catch (const TooLargeError& e) {
        EXPECT_EQ(e.kind(), "TooLargeError");
        EXPECT_NE(std::string(e.what()).find(over), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("16 MiB"), std::string::npos) << e.what();
    }
    EXPECT_THROW(check_sidecar_size(dir / "missing.json"), platform::FileSystemError);
}

TEST(Json, AcceptsNestingUpToTheLimit) {
    const std::string deep = std::string(MAX_DEPTH, '[') + std::string(MAX_DEPTH, ']');
    const Value v = parse(deep);
    EXPECT_EQ(v.kind(), Value::Kind::array);
}

TEST(Json, SetReplacesInPlaceOrAppends) {
    Value v = parse(R"({"plugin": "Mono Prismo", "edits": 2, "look": {"warm": 0.5}})");
    v.set("plugin", Value::string("Tinta Prismo"));
    v.set("edits", Value::integer(3));
    v.set("new", Value::boolean(true));
    EXPECT_EQ(write(v),
              "{\r\n  \"plugin\": \"Tinta Prismo\",\r\n  \"edits\": 3,\r\n  \"look\": {\r\n    \"warm\": 0.5\r\n  },"
              "\r\n  \"new\": true\r\n}");
    ASSERT_NE(v.find("edits"), nullptr);
    EXPECT_EQ(v.find("edits")->as_number(), "3");
    EXPECT_EQ(v.find("missing"), nullptr);
}

}  // namespace
}  // namespace quenwick::workflow::json
