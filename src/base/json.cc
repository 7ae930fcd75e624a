/*
 * Writes nlohmann JSON values as text in the style of Go's encoder, and decodes JSON objects into
 * C++ variables with Go-style error messages. Writing recurses through appendValue, and strings
 * and object keys go through putQuoted, whose sink is either a growing string or a caller's
 * buffer. Decoding is driven by a table of JsonField entries: decodeJsonFields matches each key to
 * an entry, whose assign function checks the type and stores the value. Unsupported values throw
 * Fault on writing, while decoding problems come back as an Error.
 */
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/base.h"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Where quoted text goes: the end of a string, or a buffer with room enough (jsonQuotedBound).
struct StringSink {
    std::string& out;
    void put(char c) { out += c; }
    void put(const char* p, size_t n) { out.append(p, n); }
};
// Nothing here checks for space, so the caller's buffer must fit the worst case: six output bytes
// for each input byte, as for a control character or an invalid byte, plus two quotes. The pointer
// moves as text is written and ends one past the last byte.
struct BufferSink {
    char* at;
    void put(char c) { *at++ = c; }
    void put(const char* p, size_t n) {
        std::memcpy(at, p, n);
        at += n;
    }
};

template <class Sink>
void putUnicodeEscape(Sink& out, unsigned code) {
    char escape[6] = {'\\', 'u'};
    for (int k = 0; k < 4; ++k) {
        // Takes four bits at a time from the top: 0x2028 is shifted by 12, 8, 4 and 0, giving
        // "2028". Only 16 bits fit, which covers the code points passed here.
        escape[2 + k] = kHex[(code >> (12 - 4 * k)) & 15];
    }
    out.put(escape, sizeof escape);
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t utf8SequenceLength(std::string_view s, size_t i, unsigned* code) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned c0 = b(0);
    // Lead bytes below 0xC2 are either continuation bytes or 0xC0 and 0xC1, which could only start
    // overlong forms. ASCII also yields 0, so callers must handle it beforehand.
    size_t len = c0 >= 0xF0 ? 4 : c0 >= 0xE0 ? 3 : c0 >= 0xC2 ? 2 : 0;
    if (len == 0 || c0 > 0xF4 || i + len > s.size()) {
        return 0;
    }
    // The mask strips the length marker from the lead byte, and each continuation byte adds six
    // bits. For E2 80 A8 the value goes 0x2, 0x80, 0x2028.
    unsigned cp = c0 & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
        if ((b(k) & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    // Rejects characters spelled with more bytes than they need, such as E0 80 AF for '/', as well
    // as UTF-16 surrogates and values past the end of Unicode. The lead byte test alone lets these
    // through.
    bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    *code = cp;
    return len;
}

// ASCII that goes into a JSON text as it is, as a table: the test runs once per byte of every
// text the schedule file holds.
constexpr std::array<bool, 256> kPlainAscii = [] {
    std::array<bool, 256> plain{};
    // Entries from 0x80 up stay false, so a run of plain characters stops there and the bytes go
    // through UTF-8 checking.
    for (unsigned c = 0x20; c < 0x80; ++c) {
        plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    }
    return plain;
}();

template <class Sink>
void putEscapedAscii(Sink& out, unsigned char c) {
    switch (c) {
        case '"':
            return out.put("\\\"", 2);
        case '\\':
            return out.put("\\\\", 2);
        case '\b':
            return out.put("\\b", 2);
        case '\f':
            return out.put("\\f", 2);
        case '\n':
            return out.put("\\n", 2);
        case '\r':
            return out.put("\\r", 2);
        case '\t':
            return out.put("\\t", 2);
        default:
            if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                return putUnicodeEscape(out, c);
            }
            return out.put(static_cast<char>(c));
    }
}

// Each pass consumes at least one byte: a plain run, one escaped ASCII character, or one UTF-8
// sequence. The output is therefore valid UTF-8 whatever bytes s holds, embedded NULs included.
template <class Sink>
void putQuoted(Sink& out, std::string_view s) {
    out.put('"');
    for (size_t i = 0; i < s.size();) {
        // A run of plain characters (most texts are one) goes in with one copy.
        size_t end = i;
        while (end < s.size() && kPlainAscii[static_cast<unsigned char>(s[end])]) {
            ++end;
        }
        if (end > i) {
            out.put(s.data() + i, end - i);
            i = end;
            continue;
        }
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            putEscapedAscii(out, c);
            ++i;
            continue;
        }
        unsigned cp = 0;
        size_t len = utf8SequenceLength(s, i, &cp);
        if (len == 0) {
            putUnicodeEscape(out, 0xFFFD);
            ++i;
        } else if (cp == 0x2028 || cp == 0x2029) {
            putUnicodeEscape(out, cp);
            i += len;
        } else {
            out.put(s.data() + i, len);
            i += len;
        }
    }
    out.put('"');
}

void appendQuoted(std::string& out, std::string_view s) {
    StringSink sink{out};
    putQuoted(sink, s);
}

// Go's float64 form: shortest round-trip digits, plain notation between 1e-6 and 1e21,
// otherwise an exponent without leading zeros ("1e-07" becomes "1e-7").
void appendFloat(std::string& out, double v) {
    // JSON has no spelling for NaN or infinity, so these throw instead of producing text that no
    // parser would accept.
    if (!std::isfinite(v)) {
        throw Fault("json: unsupported value: " + std::to_string(v));
    }
    char buf[64];
    double a = std::fabs(v);
    // Zero is named separately because it is below 1e-6 and would otherwise be written as "0e+00".
    // The limits also keep fixed notation to about 25 characters, well within buf.
    bool plain = a == 0 || (a >= 1e-6 && a < 1e21);
    auto res = std::to_chars(buf, buf + sizeof buf, v,
                             plain ? std::chars_format::fixed : std::chars_format::scientific);
    std::string text(buf, res.ptr);
    size_t n = text.size();
    // Only e-07, e-08 and e-09 can match: smaller numbers have two significant exponent digits,
    // and positive exponents start at e+21.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
        text.erase(n - 2, 1);
    }
    out += text;
}

template <class Json>
void appendValue(std::string& out, const Json& v, int indent, int depth);

// An indent of 0 means compact output and adds nothing. With indent 2, depth 2 gives a line break
// and four spaces. Json appears in no parameter, so callers must name it explicitly.
template <class Json>
void appendNewline(std::string& out, int indent, int depth) {
    if (indent > 0) {
        out += '\n';
        out.append(static_cast<size_t>(indent * depth), ' ');
    }
}

// Works for both json and ordered_json, which share value_t. Object members come out in the
// container's own order: sorted by key for json, insertion order for ordered_json. depth is the
// level of v itself; its children are written at depth + 1.
template <class Json>
void appendValue(std::string& out, const Json& v, int indent, int depth) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
            out += "null";
            break;
        case nlohmann::json::value_t::boolean:
            out += v.template get<bool>() ? "true" : "false";
            break;
        case nlohmann::json::value_t::number_integer:
            out += std::to_string(v.template get<std::int64_t>());
            break;
        // Kept apart from signed integers because values above INT64_MAX would turn negative if
        // read as int64.
        case nlohmann::json::value_t::number_unsigned:
            out += std::to_string(v.template get<std::uint64_t>());
            break;
        case nlohmann::json::value_t::number_float:
            appendFloat(out, v.template get<double>());
            break;
        case nlohmann::json::value_t::string:
            appendQuoted(out, v.template get_ref<const std::string&>());
            break;
        case nlohmann::json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                out += first ? "" : ",";
                first = false;
                appendNewline<Json>(out, indent, depth + 1);
                appendValue(out, item, indent, depth + 1);
            }
            // The closing bracket gets its own line only if something was written, so an empty
            // array stays "[]" even when indenting. Objects follow the same rule.
            if (!first) {
                appendNewline<Json>(out, indent, depth);
            }
            out += ']';
            break;
        }
        case nlohmann::json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                out += first ? "" : ",";
                first = false;
                appendNewline<Json>(out, indent, depth + 1);
                appendQuoted(out, it.key());
                out += indent > 0 ? ": " : ":";
                appendValue(out, it.value(), indent, depth + 1);
            }
            if (!first) {
                appendNewline<Json>(out, indent, depth);
            }
            out += '}';
            break;
        }
        // Reached by binary and discarded values, which have no JSON text form.
        default:
            throw Fault("json: unsupported value type");
    }
}

}  // namespace

void appendJsonQuoted(std::string& out, std::string_view text) {
    appendQuoted(out, text);
}

// Returns the position just past the closing quote, so the caller can go on writing there. No
// terminating NUL is added.
char* writeJsonQuoted(char* out, std::string_view text) {
    BufferSink sink{out};
    putQuoted(sink, text);
    return sink.at;
}

std::string jsonQuote(std::string_view text) {
    std::string out;
    appendQuoted(out, text);
    return out;
}

std::string jsonCompact(const nlohmann::json& value) {
    std::string out;
    appendValue(out, value, 0, 0);
    return out;
}

std::string jsonCompactOrdered(const nlohmann::ordered_json& value) {
    std::string out;
    appendValue(out, value, 0, 0);
    return out;
}

std::string jsonIndent(const nlohmann::ordered_json& value) {
    std::string out;
    appendValue(out, value, 2, 0);
    return out;
}

}  // namespace base

namespace base {

// nlohmann prefixes its messages with a tag such as "[json.exception.parse_error.101] ".
// Everything through the first "] " is cut, and a message without one is returned whole.
std::string jsonParseMessage(const nlohmann::json::exception& e) {
    std::string msg = e.what();
    size_t tag = msg.find("] ");
    return tag == std::string::npos ? msg : msg.substr(tag + 2);
}

std::string jsonKindName(nlohmann::json::value_t type) {
    switch (type) {
        case nlohmann::json::value_t::string:
            return "string";
        case nlohmann::json::value_t::boolean:
            return "bool";
        case nlohmann::json::value_t::array:
            return "array";
        case nlohmann::json::value_t::object:
            return "object";
        case nlohmann::json::value_t::null:
            return "null";
        // The signed, unsigned and floating-point types share one name, since JSON itself has a
        // single number type.
        default:
            return "number";
    }
}

}  // namespace base

namespace base {
namespace {

bool equalFoldASCII(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // tolower is undefined for negative values other than EOF, so the chars are made unsigned
        // first.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// An exact match anywhere in the table beats a case-insensitive one, so with entries "id" and "ID"
// the key "ID" finds the second, while "Id" finds the first. The result points into fields and
// lasts only as long as that vector is unchanged.
const JsonField* findField(std::string_view key, const std::vector<JsonField>& fields) {
    for (const auto& f : fields) {
        if (key == f.key) {
            return &f;
        }
    }
    for (const auto& f : fields) {
        if (equalFoldASCII(key, f.key)) {
            return &f;
        }
    }
    return nullptr;
}

// An integral JSON number within the range of Int, else the decoder's error.
template <class Int>
Error assignInteger(const nlohmann::ordered_json& v, const char* key, const char* want, Int* out) {
    if (!v.is_number()) {
        return jsonTypeError(v, key, want);
    }
    // True for signed and unsigned values alike. Numbers parsed as floating point fall through to
    // the error at the end even when they are whole: 3.0 is refused and reported as "number 3".
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        // An unsigned value above INT64_MAX has already wrapped to a negative number in i, so it
        // must be caught before the range check, and the message prints the unsigned original.
        if (v.is_number_unsigned() &&
            v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            return Error(
                fmt::format("json: cannot unmarshal number {} into field \"{}\" of type {}",
                            v.get<std::uint64_t>(), key, want));
        }
        // 3000000000 fits int64 but exceeds the int32 maximum of 2147483647, so it is refused for
        // a 32-bit target. On every error path *out keeps its old value.
        if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) {
            return Error(fmt::format(
                "json: cannot unmarshal number {} into field \"{}\" of type {}", i, key, want));
        }
        *out = static_cast<Int>(i);
        return {};
    }
    return Error(fmt::format("json: cannot unmarshal number {} into field \"{}\" of type {}",
                             jsonCompact(nlohmann::json(v.get<double>())), key, want));
}

}  // namespace

const JsonField* findJsonField(std::string_view key, const std::vector<JsonField>& fields) {
    return findField(key, fields);
}

// For a string where an integer is expected in "port", this reads: json: cannot unmarshal string
// into field "port" of type int.
Error jsonTypeError(const nlohmann::ordered_json& value, const char* key, const char* want) {
    return Error(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}",
                             jsonKindName(value.type()), key, want));
}

// Unknown keys are skipped, and a null leaves its target as it was, so defaults set beforehand
// survive. If two keys match the same entry by case folding, the later one wins. Decoding stops at
// the first error, with earlier fields already stored; callers that need all or nothing should
// decode into a temporary.
Error decodeJsonFields(const nlohmann::ordered_json& object, const std::vector<JsonField>& fields) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        const JsonField* f = findField(it.key(), fields);
        if (f == nullptr || it.value().is_null()) {
            continue;
        }
        if (auto err = f->assign(it.value())) {
            return err;
        }
    }
    return {};
}

// A null counts as an absent object: it succeeds and changes none of the targets. key and kind
// serve only the error message for other non-object values.
Error decodeJsonObject(const nlohmann::ordered_json& value, const char* key, const char* kind,
                       const std::vector<JsonField>& fields) {
    if (value.is_null()) {
        return {};
    }
    if (!value.is_object()) {
        return jsonTypeError(value, key, kind);
    }
    return decodeJsonFields(value, fields);
}

// The returned function keeps both pointers, not copies, so the key text and the target must
// outlive the field table. The other factories below work the same way.
JsonAssign jsonText(const char* key, std::string* out) {
    return [key, out](const nlohmann::ordered_json& v) {
        if (!v.is_string()) {
            return jsonTypeError(v, key, "string");
        }
        *out = v.get<std::string>();
        return Error();
    };
}

JsonAssign jsonBool(const char* key, bool* out) {
    return [key, out](const nlohmann::ordered_json& v) {
        if (!v.is_boolean()) {
            return jsonTypeError(v, key, "bool");
        }
        *out = v.get<bool>();
        return Error();
    };
}

// Because missing and null fields never reach a store, an optional that starts empty lets the
// caller tell "not given" from an explicit false.
JsonAssign jsonOptionalBool(const char* key, std::optional<bool>* out) {
    return [key, out](const nlohmann::ordered_json& v) {
        if (!v.is_boolean()) {
            return jsonTypeError(v, key, "bool");
        }
        *out = v.get<bool>();
        return Error();
    };
}

// Errors name the type "int", although the range enforced is that of int32.
JsonAssign jsonInt32(const char* key, std::int32_t* out) {
    return
        [key, out](const nlohmann::ordered_json& v) { return assignInteger(v, key, "int", out); };
}

JsonAssign jsonInt64(const char* key, std::int64_t* out) {
    return
        [key, out](const nlohmann::ordered_json& v) { return assignInteger(v, key, "int64", out); };
}

JsonAssign jsonFloat64(const char* key, double* out) {
    return [key, out](const nlohmann::ordered_json& v) {
        // Integers are accepted too and converted, so 3 and 3.0 store the same value; integers
        // beyond 2^53 may be rounded.
        if (!v.is_number()) {
            return jsonTypeError(v, key, "float64");
        }
        *out = v.get<double>();
        return Error();
    };
}

}  // namespace base
