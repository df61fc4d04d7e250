// Reading and writing the sidecar's JSON. RapidJSON's SAX reader does the
// lexing (iteratively, so that deep nesting cannot exhaust the stack, in
// place in a copy of the text, and with numbers handed over as their text);
// the tape it fills, the tree and the writer are our own, because the layout
// the host and the plug-ins exchange is stricter than any library's: member
// order kept, a repeated name keeping its first place and its last value,
// integers at any length, shortest round-trip floats with ".0" for whole
// values, and CR LF line breaks. A sidecar may be large and is outside
// input: the workflow's paths (check and reformat) go through the compact
// tape alone, never the tree, and keep within a few times the text's size.
#include "workflow/json.h"

#include "core/unicode.h"
#include "platform/error.h"
#include "platform/platform.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <vector>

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

namespace {

// A sidecar's limit as the messages name it: "16 MiB", or bytes for a
// limit that is no whole number of MiB.
std::string sidecar_limit(std::uint64_t limit = MAX_SIDECAR_BYTES) {
    static_assert(MAX_SIDECAR_BYTES % (1u << 20) == 0, "the limit is named in whole MiB");
    if (limit % (1u << 20) == 0) return std::to_string(limit >> 20) + " MiB";
    return std::to_string(limit) + " bytes";
}

}  // namespace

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
// in error messages stay right); the tape takes the token back from the
// text as given, at the same place.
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

bool is_token_char(char c) {  // ASCII only: the locale must not matter
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
           c == '.';
}

std::size_t token_length(std::string_view text, std::size_t at) {
    std::size_t end = at;
    while (end < text.size() && is_token_char(text[end])) ++end;
    return end - at;
}

// Returns how many characters outside strings open, separate or close
// something ('[', '{', ',', ':', ']', '}'): one more than that is as many
// nodes as the tape can need.
std::size_t mask_numbers(std::string& text) {
    std::size_t structural = 0;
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
            const std::size_t length = token_length(text, i);
            if (is_number_token(std::string_view(text.data() + i, length)))
                text.replace(i, length, "0" + std::string(length - 1, ' '));
            i += length;
        } else {
            if (c == '[' || c == '{' || c == ',' || c == ':' || c == ']' || c == '}') ++structural;
            ++i;
        }
    }
    return structural;
}

// ---- the tape --------------------------------------------------------------
// The reader's result, compact so that a large text costs a few times its
// size and no more: one 8-byte node per value, member name and container end,
// in document order. Strings are decoded in place in the reader's own copy
// of the text and numbers are taken from the text as given, so a node only
// says where its characters are. A container that is not empty has an end
// node, and its opening node knows where that is, so a value is skipped in
// one step.

enum class Kind : std::uint8_t {
    null,
    no,   // false
    yes,  // true
    number,
    string,
    name,           // a member name; its value follows
    repeated_name,  // a later occurrence of a name in the same object: printed at the first
    array,
    object,
    empty_array,
    empty_object,
    end,
};

struct Node {
    static constexpr std::uint32_t kMaxLength = (1u << 28) - 1;

    std::uint32_t head;    // the kind in the top 4 bits, a length below
    std::uint32_t offset;  // where the characters are; an opened container: the index of its end

    Kind kind() const { return static_cast<Kind>(head >> 28); }
    std::uint32_t length() const { return head & kMaxLength; }
    void set_kind(Kind k) { head = (static_cast<std::uint32_t>(k) << 28) | length(); }
};

struct Tape {
    std::string_view text;  // as given: the numbers
    std::string decoded;    // the reader's copy: the strings and names
    std::vector<Node> nodes;
    // The first occurrence of a repeated name -> the node of its last value.
    std::unordered_map<std::uint32_t, std::uint32_t> last_value;

    std::string_view number(const Node& n) const { return text.substr(n.offset, n.length()); }
    std::string_view string(const Node& n) const { return std::string_view(decoded).substr(n.offset, n.length()); }
    // The index after the value at `i`.
    std::uint32_t after(std::uint32_t i) const {
        const Kind k = nodes[i].kind();
        return k == Kind::array || k == Kind::object ? nodes[i].offset + 1 : i + 1;
    }
    // The node of the value of the member whose name is at `i`.
    std::uint32_t value_of(std::uint32_t i) const {
        const auto it = last_value.find(i);
        return it == last_value.end() ? i + 1 : it->second;
    }
};

// Builds the tape from the reader's events; with no tape wanted it only
// refuses what the tape would. A refusal of our own (too deep, a
// non-standard number spelling, an escape that makes no character) stops
// the reader; `refusal` then says why. Past `node_limit` nodes it builds no
// more, but reads on so that a text that is no JSON is still told apart.
class TapeBuilder {
public:
    TapeBuilder(Tape& tape, bool build, std::size_t node_limit) : tape_(tape), build_(build), node_limit_(node_limit) {}

    std::string refusal;
    bool too_large = false;

    bool Null() { return add(Kind::null); }
    bool Bool(bool b) { return add(b ? Kind::yes : Kind::no); }
    // With kParseNumbersAsStringsFlag only RawNumber comes; the rest are
    // part of the handler concept.
    bool Int(int) { return unexpected_number(); }
    bool Uint(unsigned) { return unexpected_number(); }
    bool Int64(std::int64_t) { return unexpected_number(); }
    bool Uint64(std::uint64_t) { return unexpected_number(); }
    bool Double(double) { return unexpected_number(); }

    // In place, `str` is where the number starts in the reader's copy, the
    // same place as in the text; a masked number shows there as its "0".
    bool RawNumber(const char* str, rapidjson::SizeType length, bool) {
        const std::size_t at = static_cast<std::size_t>(str - tape_.decoded.data());
        std::string_view token = tape_.text.substr(at, length);
        // The reader also takes "Inf", "-NaN" and the like; only these three
        // spellings are part of the format.
        const bool named = token.find_first_of("IN") != std::string_view::npos;
        if (named && token != "NaN" && token != "Infinity" && token != "-Infinity") {
            refusal = "Invalid value.";
            return false;
        }
        if (!named && length == 1) token = tape_.text.substr(at, token_length(tape_.text, at));
        return add(Kind::number, at, token.size());
    }

    bool String(const char* str, rapidjson::SizeType length, bool) { return text_node(Kind::string, str, length); }
    bool Key(const char* str, rapidjson::SizeType length, bool) {
        if (!text_node(Kind::name, str, length)) return false;
        if (building()) names_.push_back(static_cast<std::uint32_t>(tape_.nodes.size() - 1));
        return true;
    }

    bool StartObject() { return open(Kind::object); }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool StartArray() { return open(Kind::array); }
    bool EndArray(rapidjson::SizeType) { return close(); }

private:
    struct Frame {
        std::uint32_t opened;    // the index of the opening node
        std::size_t first_name;  // where this object's names start in names_
    };

    Tape& tape_;
    bool build_;
    std::size_t node_limit_;
    std::vector<Frame> stack_;
    std::vector<std::uint32_t> names_;  // the name nodes of every open object, in order

    bool building() const { return build_ && !too_large; }

    bool unexpected_number() {
        refusal = "Unexpected number.";
        return false;
    }

    bool add(Kind kind, std::size_t offset = 0, std::size_t length = 0) {
        if (!building()) return true;
        if (tape_.nodes.size() >= node_limit_ || length > Node::kMaxLength || offset > UINT32_MAX) {
            give_up_building();
            return true;
        }
        tape_.nodes.push_back(Node{(static_cast<std::uint32_t>(kind) << 28) | static_cast<std::uint32_t>(length),
                                   static_cast<std::uint32_t>(offset)});
        return true;
    }

    void give_up_building() {
        too_large = true;
        tape_.nodes = {};
        tape_.last_value = {};
        names_ = {};
    }

    bool text_node(Kind kind, const char* str, rapidjson::SizeType length) {
        const std::string_view text(str, length);
        if (!core::is_valid_utf8(text)) {  // a lone surrogate written as \udc00
            refusal = "The surrogate pair in string is invalid.";
            return false;
        }
        return add(kind, static_cast<std::size_t>(str - tape_.decoded.data()), length);
    }

    bool open(Kind kind) {
        if (stack_.size() >= MAX_DEPTH) {
            refusal = "Nesting deeper than " + std::to_string(MAX_DEPTH) + " levels.";
            return false;
        }
        stack_.push_back(Frame{static_cast<std::uint32_t>(tape_.nodes.size()), names_.size()});
        return add(kind);
    }

    bool close() {
        const Frame frame = stack_.back();
        stack_.pop_back();
        if (!building()) return true;
        Node& opened = tape_.nodes[frame.opened];
        const bool object = opened.kind() == Kind::object;
        if (tape_.nodes.size() == frame.opened + 1) {
            opened.set_kind(object ? Kind::empty_object : Kind::empty_array);
            return true;
        }
        if (object) {
            mark_repeated_names(frame.first_name);
            names_.resize(frame.first_name);
        }
        const auto end = static_cast<std::uint32_t>(tape_.nodes.size());
        add(Kind::end);
        if (building()) tape_.nodes[frame.opened].offset = end;
        return true;
    }

    // A name that occurs more than once in one object keeps the place of
    // its first occurrence and the value of its last.
    void mark_repeated_names(std::size_t first) {
        if (names_.size() - first < 2) return;
        std::vector<std::uint32_t> order(names_.begin() + static_cast<std::ptrdiff_t>(first), names_.end());
        auto name = [&](std::uint32_t i) { return tape_.string(tape_.nodes[i]); };
        std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return name(a) < name(b); });
        for (std::size_t i = 0; i < order.size();) {
            std::size_t j = i + 1;
            while (j < order.size() && name(order[j]) == name(order[i])) ++j;
            if (j - i > 1) {
                tape_.last_value[order[i]] = order[j - 1] + 1;
                for (std::size_t k = i + 1; k < j; ++k) tape_.nodes[order[k]].set_kind(Kind::repeated_name);
            }
            i = j;
        }
    }
};

// Reads `text` into a tape (only checks it when `build` is false). The
// errors name this function as the place that found the fault.
Tape read_text(std::string_view text, bool build, std::size_t node_limit) {
    require_utf8(text);
    if (text.starts_with("\xEF\xBB\xBF")) throw json_error(text, 0, "Unexpected UTF-8 byte-order mark.");

    constexpr unsigned flags = rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag |
                               rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseNanAndInfFlag |
                               rapidjson::kParseValidateEncodingFlag;
    Tape tape;
    tape.text = text;
    tape.decoded.assign(text);
    const std::size_t most_nodes = mask_numbers(tape.decoded) + 1;
    if (build) tape.nodes.reserve(std::min(most_nodes, node_limit));  // allocated once, without slack
    TapeBuilder builder(tape, build, node_limit);
    rapidjson::InsituStringStream stream(tape.decoded.data());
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
    if (builder.too_large)
        throw TooLargeError("the text holds too much for a sidecar of at most " + sidecar_limit(node_limit * 2));
    return tape;
}

// The tree of the value at node `i` of the tape.
Value tree_of(const Tape& tape, std::uint32_t i) {
    const Node& n = tape.nodes[i];
    switch (n.kind()) {
    case Kind::null: return Value();
    case Kind::no: return Value::boolean(false);
    case Kind::yes: return Value::boolean(true);
    case Kind::number: return Value::number(std::string(tape.number(n)));
    case Kind::string: return Value::string(std::string(tape.string(n)));
    case Kind::empty_array: return Value::array();
    case Kind::empty_object: return Value::object();
    case Kind::array: {
        Array items;
        for (std::uint32_t at = i + 1; at < n.offset; at = tape.after(at)) items.push_back(tree_of(tape, at));
        return Value::array(std::move(items));
    }
    case Kind::object: {
        Object members;
        for (std::uint32_t at = i + 1; at < n.offset; at = tape.after(at + 1)) {
            if (tape.nodes[at].kind() == Kind::repeated_name) continue;
            members.emplace_back(std::string(tape.string(tape.nodes[at])), tree_of(tape, tape.value_of(at)));
        }
        return Value::object(std::move(members));
    }
    case Kind::name:
    case Kind::repeated_name:
    case Kind::end: break;
    }
    throw std::logic_error("the tape has no value here");
}

}  // namespace

TooLargeError::TooLargeError(const std::string& text, std::source_location where)
    : platform::Error(kKind, text, where) {}

void require_utf8(std::string_view bytes, std::source_location where) {
    const std::size_t valid = core::utf8_valid_prefix(bytes);
    if (valid != bytes.size()) throw encoding_error(bytes, valid, where);
}

Value parse(std::string_view text) { return tree_of(read_text(text, true, SIZE_MAX), 0); }

void check(std::string_view text) { (void)read_text(text, false, 0); }

void check_sidecar_size(const std::string& path) {
    const std::uint64_t size = platform::status(path).size;
    if (size > MAX_SIDECAR_BYTES)
        throw TooLargeError(path + " holds " + std::to_string(size) + " bytes; a sidecar holds at most " +
                            sidecar_limit());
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

template <class Out>
void write_string(Out& out, std::string_view text) {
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

template <class Out>
void newline(Out& out, std::size_t depth) {
    out += "\r\n";
    out.append(depth * 2, ' ');
}

// Stands in for the text to count what would be written, so that the
// tape's writer can size its result first and allocate it once.
struct Measure {
    std::size_t bytes = 0;
    Measure& operator+=(char) {
        ++bytes;
        return *this;
    }
    Measure& operator+=(std::string_view s) {
        bytes += s.size();
        return *this;
    }
    void append(std::size_t count, char) { bytes += count; }
    std::size_t size() const { return bytes; }
};

// The one writer of the sidecar layout: the tape's value at node `i`, into a
// std::string or a Measure. A tree is written by laying it out as a tape
// first (TreeTape). Raises TooLargeError as soon as the text passes `limit`
// bytes.
template <class Out>
class TapeWriter {
public:
    TapeWriter(const Tape& tape, std::size_t limit) : tape_(tape), limit_(limit) {}

    Out out;

    void value(std::uint32_t i, std::size_t depth) {
        const Node& n = tape_.nodes[i];
        switch (n.kind()) {
        case Kind::null: out += "null"; break;
        case Kind::no: out += "false"; break;
        case Kind::yes: out += "true"; break;
        case Kind::number: out += format_number(tape_.number(n)); break;
        case Kind::string: string(tape_.string(n)); break;
        case Kind::empty_array: out += "[]"; break;
        case Kind::empty_object: out += "{}"; break;
        case Kind::array:
            out += '[';
            for (std::uint32_t at = i + 1; at < n.offset; at = tape_.after(at)) {
                if (at != i + 1) out += ',';
                newline(depth + 1);
                value(at, depth + 1);
            }
            newline(depth);
            out += ']';
            break;
        case Kind::object: {
            out += '{';
            bool first = true;
            for (std::uint32_t at = i + 1; at < n.offset; at = tape_.after(at + 1)) {
                if (tape_.nodes[at].kind() == Kind::repeated_name) continue;
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                string(tape_.string(tape_.nodes[at]));
                out += ": ";
                value(tape_.value_of(at), depth + 1);
            }
            newline(depth);
            out += '}';
            break;
        }
        case Kind::name:
        case Kind::repeated_name:
        case Kind::end: throw std::logic_error("the tape has no value here");
        }
        if (out.size() > limit_) too_large();
    }

private:
    const Tape& tape_;
    std::size_t limit_;

    void string(std::string_view text) {
        if (out.size() + text.size() > limit_) too_large();  // before a long string is copied
        write_string(out, text);
    }
    void newline(std::size_t depth) {
        if (out.size() + 2 + depth * 2 > limit_) too_large();  // deep nesting grows fast
        json::newline(out, depth);
    }
    [[noreturn]] void too_large() const {
        throw TooLargeError("the sidecar would be larger than " + sidecar_limit(limit_));
    }
};

// A tree laid out as the reader lays out a text (numbers in one buffer,
// strings and names in another, an end node after each container that is
// not empty), so that the tape's writer prints it too.
class TreeTape {
public:
    explicit TreeTape(const Value& root) {
        add(root);
        tape_.text = numbers_;  // only now: the buffer no longer moves
    }
    TreeTape(const TreeTape&) = delete;
    TreeTape& operator=(const TreeTape&) = delete;

    const Tape& tape() const { return tape_; }

private:
    std::string numbers_;
    Tape tape_;

    void push(Kind kind, std::string& chars, std::string_view text = {}) {
        if (text.size() > Node::kMaxLength || chars.size() + text.size() > UINT32_MAX)
            throw std::length_error("a value too large for the sidecar's writer");
        tape_.nodes.push_back(Node{(static_cast<std::uint32_t>(kind) << 28) | static_cast<std::uint32_t>(text.size()),
                                   static_cast<std::uint32_t>(chars.size())});
        chars += text;
    }
    // The opening node of a container that is not empty learns where it ends.
    void close(std::size_t opened) {
        tape_.nodes[opened].offset = static_cast<std::uint32_t>(tape_.nodes.size());
        push(Kind::end, numbers_);
    }
    void add(const Value& v) {
        switch (v.kind()) {
        case Value::Kind::null: push(Kind::null, numbers_); break;
        case Value::Kind::boolean: push(v.as_bool() ? Kind::yes : Kind::no, numbers_); break;
        case Value::Kind::number: push(Kind::number, numbers_, v.as_number()); break;
        case Value::Kind::string: push(Kind::string, tape_.decoded, v.as_string()); break;
        case Value::Kind::array: {
            if (v.as_array().empty()) {
                push(Kind::empty_array, numbers_);
                break;
            }
            const std::size_t opened = tape_.nodes.size();
            push(Kind::array, numbers_);
            for (const Value& item : v.as_array()) add(item);
            close(opened);
            break;
        }
        case Value::Kind::object: {
            if (v.as_object().empty()) {
                push(Kind::empty_object, numbers_);
                break;
            }
            const std::size_t opened = tape_.nodes.size();
            push(Kind::object, numbers_);
            for (const Member& member : v.as_object()) {
                push(Kind::name, tape_.decoded, member.first);
                add(member.second);
            }
            close(opened);
            break;
        }
        }
    }
};

}  // namespace

std::string reformat(std::string_view text, std::uint64_t limit) {
    // A sidecar at the limit has far fewer than limit / 2 nodes: each one
    // prints as at least three bytes, the outermost value aside.
    const Tape tape = read_text(text, true, limit / 2);
    TapeWriter<Measure> measure(tape, limit);
    measure.value(0, 0);
    TapeWriter<std::string> writer(tape, limit);
    writer.out.reserve(measure.out.size());
    writer.value(0, 0);
    return std::move(writer.out);
}

std::string format_number(std::string_view token) {
    if (is_integer_token(token)) return token == "-0" ? "0" : std::string(token);
    if (token == "NaN" || token == "Infinity" || token == "-Infinity") return std::string(token);
    return shortest_repr(to_double(token));
}

std::string write(const Value& value) {
    const TreeTape tree(value);
    TapeWriter<std::string> writer(tree.tape(), SIZE_MAX);
    writer.value(0, 0);
    return std::move(writer.out);
}

}  // namespace quenwick::workflow::json
