// The sidecar's JSON: a reader and a writer for the exact form the host and
// the plug-ins exchange. Member order is kept, integers keep all their
// digits, and the writer produces one fixed layout (2-space indentation,
// CR LF line breaks, no line break at the end), so a recipe survives a round
// trip through the program without any number or name being changed.
#pragma once

#include "platform/error.h"

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quenwick::workflow::json {

// Deeper nesting is refused as a syntax error; no real recipe comes close.
inline constexpr std::size_t MAX_DEPTH = 512;
// The largest sidecar read or written: 16 MiB. A real recipe takes a few
// kilobytes; this leaves room for thousands of times that.
inline constexpr std::uint64_t MAX_SIDECAR_BYTES = 16u << 20;

// Text that is not one JSON value; its text says where ("line 3, column 5
// (byte 20): ...") and why.
class JsonError : public platform::Error {
public:
    static constexpr const char* kKind = "JsonError";
    explicit JsonError(const std::string& text, std::source_location where = std::source_location::current());
};

// A sidecar, or the sidecar a tag would make, larger than MAX_SIDECAR_BYTES.
class TooLargeError : public platform::Error {
public:
    static constexpr const char* kKind = "TooLargeError";
    explicit TooLargeError(const std::string& text, std::source_location where = std::source_location::current());
};

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

// A number is held as the token it was read from: an integer keeps every
// digit, and the writer decides how to print the rest.
struct Number {
    std::string token;
    friend bool operator==(const Number&, const Number&) = default;
};

class Value {
public:
    enum class Kind { null, boolean, number, string, array, object };

    Value() = default;  // null
    static Value boolean(bool b);
    static Value number(std::string token);  // a JSON number token, or NaN / Infinity / -Infinity
    static Value integer(long long v);
    static Value string(std::string text);  // UTF-8
    static Value array(Array items = {});
    static Value object(Object members = {});

    Kind kind() const noexcept;
    bool is_object() const noexcept { return kind() == Kind::object; }

    bool as_bool() const;                  // precondition: boolean
    const std::string& as_number() const;  // the token; precondition: number
    const std::string& as_string() const;  // precondition: string
    const Array& as_array() const;         // precondition: array
    Array& as_array();
    const Object& as_object() const;  // precondition: object
    Object& as_object();

    // Object members by name: null when absent. `set` replaces the value of
    // an existing member in its place, or appends a new one.
    const Value* find(std::string_view name) const;
    void set(std::string_view name, Value value);

    friend bool operator==(const Value&, const Value&) = default;

private:
    std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

// Raises platform::EncodingError for bytes that are not UTF-8 (a byte-order
// mark is refused as a JSON error, not here), and JsonError with the line,
// column and the reader's own message for anything that is not one JSON
// value.
Value parse(std::string_view text);

// What parse() refuses, refused the same way, without building anything:
// memory stays near the size of the text.
void check(std::string_view text);

// The sidecar layout described at the top of this file.
std::string write(const Value& value);

// write(parse(text)) without the tree: memory stays within a few times the
// size of the text. Raises as parse() does, and TooLargeError (only for
// text that is JSON) when the result would be larger than `limit` bytes,
// or the text holds more values and names than such a sidecar could.
std::string reformat(std::string_view text, std::uint64_t limit = MAX_SIDECAR_BYTES);

// Raises TooLargeError naming the file when the sidecar at `path` is larger
// than MAX_SIDECAR_BYTES, before anything reads it whole, and
// FileSystemError when it cannot be examined.
void check_sidecar_size(const std::string& path);

// A number token as the writer prints it: integers as their digits ("-0"
// as "0"), others in the shortest form that reads back to the same double.
std::string format_number(std::string_view token);

// Raises the EncodingError that parse() raises, naming the first offending
// byte, as raised where this is called; does nothing for valid UTF-8.
void require_utf8(std::string_view bytes, std::source_location where = std::source_location::current());

}  // namespace quenwick::workflow::json
