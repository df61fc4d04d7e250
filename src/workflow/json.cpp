// Reading and writing the sidecar's JSON. RapidJSON's SAX reader does the
// lexing (iteratively, so that deep nesting cannot exhaust the stack, and
// with numbers handed over as their text); the tree and the writer are our
// own, because the layout the host and the plug-ins exchange is stricter
// than any library's: member order kept, a repeated name keeping its first
// place and its last value, integers at any length, shortest round-trip
// floats with ".0" for whole values, and CR LF line breaks.
#include "workflow/json.h"

#include "core/unicode.h"
#include "platform/error.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <system_error>
#include <unordered_map>

namespace quenwick::workflow::json {

JsonError::JsonError(const std::string& text, std::source_location where) : platform::Error(kKind, text, where) {}

// ---- the tree --------------------------------------------------------------

Value Value::boolean(bool b) {
    Value v;
    v.v_ = b;
    return v;
}
Value Value::number(std::string token) {
    Value v;
    v.v_ = Number{std::move(token)};
    return v;
}
Value Value::integer(long long i) { return number(std::to_string(i)); }
Value Value::string(std::string text) {
    Value v;
    v.v_ = std::move(text);
    return v;
}
Value Value::array(Array items) {
    Value v;
    v.v_ = std::move(items);
    return v;
}
Value Value::object(Object members) {
    Value v;
    v.v_ = std::move(members);
    return v;
}

Value::Kind Value::kind() const noexcept { return static_cast<Kind>(v_.index()); }
bool Value::as_bool() const { return std::get<bool>(v_); }
const std::string& Value::as_number() const { return std::get<Number>(v_).token; }
const std::string& Value::as_string() const { return std::get<std::string>(v_); }
const Array& Value::as_array() const { return std::get<Array>(v_); }
Array& Value::as_array() { return std::get<Array>(v_); }
const Object& Value::as_object() const { return std::get<Object>(v_); }
Object& Value::as_object() { return std::get<Object>(v_); }

const Value* Value::find(std::string_view name) const {
    for (const Member& m : as_object())
        if (m.first == name) return &m.second;
    return nullptr;
}

void Value::set(std::string_view name, Value value) {
    Object& members = as_object();
    for (Member& m : members) {
        if (m.first == name) {
            m.second = std::move(value);
            return;
        }
    }
    members.emplace_back(std::string(name), std::move(value));
}

// ---- reading ---------------------------------------------------------------

namespace {

// The helpers below build the error where it is raised: `where` is their
// caller's place, which the log's trace names.
platform::EncodingError encoding_error(std::string_view bytes, std::size_t offset,
                                       std::source_location where = std::source_location::current()) {
    char text[96];
    std::snprintf(text, sizeof text, "byte 0x%02x at offset %zu is not valid UTF-8",
                  static_cast<unsigned>(static_cast<unsigned char>(bytes[offset])), offset);
    return platform::EncodingError(text, where);
}

// "line 3, column 5 (byte 20): message", lines and columns counted from 1
// and columns in characters, as an editor shows them.
JsonError json_error(std::string_view text, std::size_t offset, std::string_view message,
                     std::source_location where = std::source_location::current()) {
    offset = std::min(offset, text.size());
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            column = 1;
        } else if ((c & 0xC0) != 0x80) {  // not a continuation byte
            ++column;
        }
    }
    return JsonError("line " + std::to_string(line) + ", column " + std::to_string(column) + " (byte " +
                         std::to_string(offset) + "): " + std::string(message),
                     where);
}

bool is_integer_token(std::string_view token) {
    return token.find_first_of(".eE") == std::string_view::npos && token != "NaN" && token != "Infinity" &&
           token != "-Infinity";
}

// RapidJSON refuses numbers beyond the double range even when it hands
// numbers over as text, but an integer keeps all its digits at any length
// here. So before the reader runs, every well-formed number token outside
// strings is replaced by "0" padded with blanks to its own length (offsets
// in error messages stay right), and the builder takes the tokens back from
// this list in document order.
bool is_number_token(std::string_view t) {
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t start = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        return i > start;
    };
    if (i < t.size() && t[i] == '-') ++i;
    if (i < t.size() && t[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == t.size();
}

struct NumberToken {
    std::optional<std::string> original;  // set when replaced in the text
};

bool is_token_char(char c) {  // ASCII only: the locale must not matter
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
           c == '.';
}

std::vector<NumberToken> mask_numbers(std::string& text) {
    std::vector<NumberToken> tokens;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                i += 2;
                continue;
            }
            if (c == '"') in_string = false;
            ++i;
        } else if (c == '"') {
            in_string = true;
            ++i;
        } else if (c == '-' || (c >= '0' && c <= '9') || c == 'N' || c == 'I') {
            std::size_t end = i;
            while (end < text.size() && is_token_char(text[end])) ++end;
            NumberToken token;
            if (const std::string_view run(text.data() + i, end - i); is_number_token(run)) {
                token.original = std::string(run);
                text.replace(i, run.size(), "0" + std::string(run.size() - 1, ' '));
            }
            tokens.push_back(std::move(token));
            i = end;
        } else {
            ++i;
        }
    }
    return tokens;
}

// Builds the tree from the reader's events. A refusal of our own (too deep,
// a non-standard number spelling, an escape that makes no character) stops
// the reader; `refusal` then says why.
class TreeBuilder {
public:
    explicit TreeBuilder(std::vector<NumberToken> numbers) : numbers_(std::move(numbers)) {}

    std::optional<Value> root;
    std::string refusal;

    bool Null() { return add(Value()); }
    bool Bool(bool b) { return add(Value::boolean(b)); }
    // Unused with kParseNumbersAsStringsFlag, but part of the handler concept.
    bool Int(int i) { return add(Value::integer(i)); }
    bool Uint(unsigned u) { return add(Value::number(std::to_string(u))); }
    bool Int64(std::int64_t i) { return add(Value::number(std::to_string(i))); }
    bool Uint64(std::uint64_t u) { return add(Value::number(std::to_string(u))); }
    bool Double(double) {
        refusal = "Unexpected number.";
        return false;
    }

    bool RawNumber(const char* str, rapidjson::SizeType length, bool) {
        if (next_number_ < numbers_.size()) {
            if (std::optional<std::string>& original = numbers_[next_number_++].original)
                return add(Value::number(std::move(*original)));
        }
        const std::string_view token(str, length);
        // The reader also takes "Inf", "-NaN" and the like; only these three
        // spellings are part of the format.
        const bool named = token.find_first_of("IN") != std::string_view::npos;
        if (named && token != "NaN" && token != "Infinity" && token != "-Infinity") {
            refusal = "Invalid value.";
            return false;
        }
        return add(Value::number(std::string(token)));
    }

    bool String(const char* str, rapidjson::SizeType length, bool) {
        std::string text(str, length);
        if (!core::is_valid_utf8(text)) {  // a lone surrogate written as \udc00
            refusal = "The surrogate pair in string is invalid.";
            return false;
        }
        return add(Value::string(std::move(text)));
    }

    bool StartObject() { return open(Value::object()); }
    bool Key(const char* str, rapidjson::SizeType length, bool) {
        std::string name(str, length);
        if (!core::is_valid_utf8(name)) {
            refusal = "The surrogate pair in string is invalid.";
            return false;
        }
        stack_.back().key = std::move(name);
        return true;
    }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool StartArray() { return open(Value::array()); }
    bool EndArray(rapidjson::SizeType) { return close(); }

private:
    struct Frame {
        Value container;
        std::string key;  // the pending member name, objects only
        std::unordered_map<std::string, std::size_t> index;  // member name -> place
    };
    std::vector<Frame> stack_;
    std::vector<NumberToken> numbers_;
    std::size_t next_number_ = 0;

    bool open(Value container) {
        if (stack_.size() >= MAX_DEPTH) {
            refusal = "Nesting deeper than " + std::to_string(MAX_DEPTH) + " levels.";
            return false;
        }
        stack_.push_back(Frame{std::move(container), {}, {}});
        return true;
    }

    bool close() {
        Value done = std::move(stack_.back().container);
        stack_.pop_back();
        return add(std::move(done));
    }

    bool add(Value v) {
        if (stack_.empty()) {
            root = std::move(v);
            return true;
        }
        Frame& top = stack_.back();
        if (top.container.kind() == Value::Kind::array) {
            top.container.as_array().push_back(std::move(v));
            return true;
        }
        Object& members = top.container.as_object();
        const auto [it, inserted] = top.index.try_emplace(top.key, members.size());
        if (inserted)
            members.emplace_back(std::move(top.key), std::move(v));
        else
            members[it->second].second = std::move(v);  // first place, last value
        return true;
    }
};

}  // namespace

void require_utf8(std::string_view bytes, std::source_location where) {
    const std::size_t valid = core::utf8_valid_prefix(bytes);
    if (valid != bytes.size()) throw encoding_error(bytes, valid, where);
}

Value parse(std::string_view text) {
    require_utf8(text);
    if (text.starts_with("\xEF\xBB\xBF")) throw json_error(text, 0, "Unexpected UTF-8 byte-order mark.");

    constexpr unsigned flags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag |
                               rapidjson::kParseNanAndInfFlag | rapidjson::kParseValidateEncodingFlag;
    std::string masked(text);
    TreeBuilder builder(mask_numbers(masked));
    rapidjson::MemoryStream stream(masked.data(), masked.size());
    rapidjson::Reader reader;
    const rapidjson::ParseResult result = reader.Parse<flags>(stream, builder);
    if (result.IsError()) {
        if (result.Code() == rapidjson::kParseErrorTermination && !builder.refusal.empty())
            throw json_error(text, result.Offset(), builder.refusal);
        throw json_error(text, result.Offset(), rapidjson::GetParseError_En(result.Code()));
    }
    // The reader's streams end at the first NUL byte; whatever follows it
    // is text after the document.
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos)
        throw json_error(text, nul, rapidjson::GetParseError_En(rapidjson::kParseErrorDocumentRootNotSingular));
    return std::move(*builder.root);
}

// ---- writing ---------------------------------------------------------------

namespace {

// A decimal token the reader accepted, read as a double the way every JSON
// reader rounds it; a token beyond the double range becomes an infinity or
// a zero, as it does for them.
double to_double(std::string_view token) {
    double d = 0;
    const char* begin = token.data();
    const bool negative = token.starts_with('-');
    if (negative) ++begin;  // from_chars takes no '+' and we do the sign ourselves
    const auto [end, ec] = std::from_chars(begin, token.data() + token.size(), d);
    if (ec == std::errc::result_out_of_range) {
        // The power of ten of the first significant digit says which way.
        const std::string_view digits_part(begin, static_cast<std::size_t>(token.data() + token.size() - begin));
        const std::size_t e = digits_part.find_first_of("eE");
        const std::string_view mantissa = digits_part.substr(0, e);
        long long exponent = 0;
        if (e != std::string_view::npos) {
            std::string_view exp_text = digits_part.substr(e + 1);
            const bool exp_negative = exp_text.starts_with('-');
            if (exp_text.starts_with('-') || exp_text.starts_with('+')) exp_text.remove_prefix(1);
            for (char c : exp_text) exponent = std::min(exponent * 10 + (c - '0'), 1000000000LL);
            if (exp_negative) exponent = -exponent;
        }
        const std::size_t dot = mantissa.find('.');
        const long long int_digits = static_cast<long long>(dot == std::string_view::npos ? mantissa.size() : dot);
        long long first_significant = 0;  // index among the digits, the dot skipped
        for (char c : mantissa) {
            if (c == '.') continue;
            if (c != '0') break;
            ++first_significant;
        }
        const long long order = int_digits - first_significant - 1 + exponent;
        d = order > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return negative ? -d : d;
}

// The shortest digits that read back to `d`, laid out in fixed notation for
// decimal exponents from -4 to 15 and in exponent notation otherwise, with
// ".0" on whole values and at least two exponent digits: 0.1, 1e-05, 1e+16.
std::string shortest_repr(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";

    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
    (void)ec;  // 64 bytes always suffice
    const std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));  // "-1.2345e+17"

    std::string sign, digits;
    std::size_t i = 0;
    if (sci[i] == '-') sign = "-", ++i;
    for (; i < sci.size() && sci[i] != 'e'; ++i)
        if (sci[i] != '.') digits += sci[i];
    const int exponent = std::stoi(std::string(sci.substr(i + 1)));

    std::string out = sign;
    if (exponent >= -4 && exponent < 16) {
        if (exponent >= 0) {
            const auto int_len = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= int_len) {
                out += digits + std::string(int_len - digits.size(), '0') + ".0";
            } else {
                out += digits.substr(0, int_len) + "." + digits.substr(int_len);
            }
        } else {
            out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp_text[16];
    std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exp_text;
}

void write_string(std::string& out, std::string_view text) {
    out += '"';
    for (const char ch : text) {
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(ch) < 0x20) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(ch));
                    out += escape;
                } else {
                    out += ch;  // everything else as itself, non-ASCII included
                }
        }
    }
    out += '"';
}

void newline(std::string& out, std::size_t depth) {
    out += "\r\n";
    out.append(depth * 2, ' ');
}

void write_value(std::string& out, const Value& v, std::size_t depth) {
    switch (v.kind()) {
        case Value::Kind::null: out += "null"; break;
        case Value::Kind::boolean: out += v.as_bool() ? "true" : "false"; break;
        case Value::Kind::number: out += format_number(v.as_number()); break;
        case Value::Kind::string: write_string(out, v.as_string()); break;
        case Value::Kind::array: {
            const Array& items = v.as_array();
            if (items.empty()) {
                out += "[]";
                break;
            }
            out += '[';
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (i) out += ',';
                newline(out, depth + 1);
                write_value(out, items[i], depth + 1);
            }
            newline(out, depth);
            out += ']';
            break;
        }
        case Value::Kind::object: {
            const Object& members = v.as_object();
            if (members.empty()) {
                out += "{}";
                break;
            }
            out += '{';
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (i) out += ',';
                newline(out, depth + 1);
                write_string(out, members[i].first);
                out += ": ";
                write_value(out, members[i].second, depth + 1);
            }
            newline(out, depth);
            out += '}';
            break;
        }
    }
}

}  // namespace

std::string format_number(std::string_view token) {
    if (is_integer_token(token)) return token == "-0" ? "0" : std::string(token);
    if (token == "NaN" || token == "Infinity" || token == "-Infinity") return std::string(token);
    return shortest_repr(to_double(token));
}

std::string write(const Value& value) {
    std::string out;
    write_value(out, value, 0);
    return out;
}

}  // namespace quenwick::workflow::json
