// json_dumps and the Python text forms of values (repr, str, float repr and
// %-formatting), byte for byte as CPython writes them.
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/pyjson.hpp"

namespace quorvanel {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
    const char bytes[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF],
                           kHex[unit & 0xF]};
    out.append(bytes, 6);
}

// Strict UTF-8 decoding of the character at text[i]: gives its length, or 0
// for a byte that does not start a well-formed character (overlong forms,
// encoded surrogates and values above U+10FFFF included).
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& out) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    const std::size_t left = text.size() - i;
    auto cont = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (left < 2 || (cont(1) & 0xC0) != 0x80) return 0;
        out = (static_cast<char32_t>(b0 & 0x1F) << 6) | (cont(1) & 0x3F);
        return 2;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left < 3) return 0;
        const unsigned char b1 = cont(1);
        const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
        if (b1 < lo || b1 > hi || (cont(2) & 0xC0) != 0x80) return 0;
        out = (static_cast<char32_t>(b0 & 0x0F) << 12) | (static_cast<char32_t>(b1 & 0x3F) << 6) | (cont(2) & 0x3F);
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left < 4) return 0;
        const unsigned char b1 = cont(1);
        const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
        if (b1 < lo || b1 > hi || (cont(2) & 0xC0) != 0x80 || (cont(3) & 0xC0) != 0x80) return 0;
        out = (static_cast<char32_t>(b0 & 0x07) << 18) | (static_cast<char32_t>(b1 & 0x3F) << 12) |
              (static_cast<char32_t>(cont(2) & 0x3F) << 6) | (cont(3) & 0x3F);
        return 4;
    }
    return 0;
}

// True when one of the eight bytes needs an escape: below 0x20, a double quote
// or a backslash, and with ensure_ascii also any byte from 0x7F up.
inline bool needs_escape_chunk(std::uint64_t x, bool ensure_ascii) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    if (ensure_ascii) {
        // Bytes >= 0x7F: adding 1 makes 0x7F carry into the high bit, and any
        // byte >= 0x80 has it set already.
        if ((x & highs) != 0 || (((x & ~highs) + ones) & highs) != 0) return true;
    }
    const std::uint64_t below_space = (x - ones * 0x20) & ~x;
    const std::uint64_t q = x ^ (ones * '"');
    const std::uint64_t quote = (q - ones) & ~q;
    const std::uint64_t b = x ^ (ones * '\\');
    const std::uint64_t backslash = (b - ones) & ~b;
    return ((below_space | quote | backslash) & highs) != 0;
}

inline bool needs_escape(unsigned char c, bool ensure_ascii) {
    return c < 0x20 || c == '"' || c == '\\' || (ensure_ascii && c >= 0x7F);
}

// The position of the first byte from i on that needs an escape (size when
// none does).
std::size_t skip_plain(const char* data, std::size_t i, std::size_t size, bool ensure_ascii) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i below_space = _mm_set1_epi8(0x1F);
    const __m128i del = _mm_set1_epi8(0x7F);
    while (size - i >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                          _mm_cmpeq_epi8(_mm_min_epu8(x, below_space), x));  // x <= 0x1F
        int mask = _mm_movemask_epi8(hits);
        if (ensure_ascii) mask |= _mm_movemask_epi8(x) | _mm_movemask_epi8(_mm_cmpeq_epi8(x, del));
        if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        i += 16;
    }
#endif
    while (size - i >= 8) {
        std::uint64_t chunk;
        std::memcpy(&chunk, data + i, 8);
        if (needs_escape_chunk(chunk, ensure_ascii)) break;
        i += 8;
    }
    while (i < size && !needs_escape(static_cast<unsigned char>(data[i]), ensure_ascii)) ++i;
    return i;
}

void append_int(std::string& out, std::int64_t v) {
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, v);
    out.append(digits, r.ptr);
}

// Shortest round-trip digits of a finite double: "d1d2...dn" and the decimal
// exponent of d1.
struct ShortestDigits {
    char digits[24];
    int count = 0;
    int exponent = 0;
};

ShortestDigits shortest_digits(double magnitude) {
    ShortestDigits s;
    char text[64];
    // Shortest form in scientific notation, e.g. "1.2345e+02" or "5e-324".
    const auto r = std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific);
    const char* p = text;
    for (; p < r.ptr && *p != 'e'; ++p) {
        if (*p != '.') s.digits[s.count++] = *p;
    }
    if (p < r.ptr) {
        int e = 0;
        std::from_chars(p + (p[1] == '+' ? 2 : 1), r.ptr, e);
        s.exponent = e;
    }
    return s;
}

void append_float(std::string& out, double value, bool json_spelling) {
    if (std::isnan(value)) {
        out += json_spelling ? "NaN" : "nan";
        return;
    }
    if (std::isinf(value)) {
        if (value < 0) out.push_back('-');
        out += json_spelling ? "Infinity" : "inf";
        return;
    }
    if (std::signbit(value)) out.push_back('-');
    const ShortestDigits s = shortest_digits(std::fabs(value));
    const int n = s.count;
    const int e = s.exponent;
    if (e >= -4 && e <= 15) {
        if (e >= 0) {
            if (n > e + 1) {
                out.append(s.digits, static_cast<std::size_t>(e + 1));
                out.push_back('.');
                out.append(s.digits + e + 1, static_cast<std::size_t>(n - e - 1));
            } else {
                out.append(s.digits, static_cast<std::size_t>(n));
                out.append(static_cast<std::size_t>(e + 1 - n), '0');
                out += ".0";
            }
        } else {
            out += "0.";
            out.append(static_cast<std::size_t>(-e - 1), '0');
            out.append(s.digits, static_cast<std::size_t>(n));
        }
        return;
    }
    out.push_back(s.digits[0]);
    if (n > 1) {
        out.push_back('.');
        out.append(s.digits + 1, static_cast<std::size_t>(n - 1));
    }
    out.push_back('e');
    out.push_back(e < 0 ? '-' : '+');
    const int magnitude = e < 0 ? -e : e;
    if (magnitude < 10) out.push_back('0');
    append_int(out, magnitude);
}

void append_newline_indent(std::string& out, int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(level) * 2, ' ');
}

void append_py_string(std::string& out, std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char quote = has_single && !has_double ? '"' : '\'';
    out.push_back(quote);
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != 0x7F && c != '\\' && c != static_cast<unsigned char>(quote)) continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c == static_cast<unsigned char>(quote)) {
                    out.push_back('\\');
                    out.push_back(quote);
                } else {
                    const char bytes[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
                    out.append(bytes, 4);
                }
                break;
        }
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back(quote);
}

void append_py_repr(std::string& out, const JsonValue& value) {
    switch (value.kind()) {
        case JsonKind::Null: out += "None"; return;
        case JsonKind::Bool: out += value.as_bool() ? "True" : "False"; return;
        case JsonKind::Int: append_int(out, value.as_int()); return;
        case JsonKind::BigInt: out += value.big_int_text(); return;
        case JsonKind::Float: append_float(out, value.as_float(), false); return;
        case JsonKind::String: append_py_string(out, value.as_string()); return;
        case JsonKind::Array: {
            out.push_back('[');
            bool first = true;
            for (const JsonValue& item : value.as_array()) {
                if (!first) out += ", ";
                first = false;
                append_py_repr(out, item);
            }
            out.push_back(']');
            return;
        }
        case JsonKind::Object: {
            out.push_back('{');
            bool first = true;
            for (const JsonEntry& entry : value.as_object()) {
                if (!first) out += ", ";
                first = false;
                append_py_string(out, entry.key);
                out += ": ";
                append_py_repr(out, entry.value);
            }
            out.push_back('}');
            return;
        }
    }
}

}  // namespace

void json_escape_string(std::string& out, std::string_view text, bool ensure_ascii) {
    out.push_back('"');
    const char* data = text.data();
    const std::size_t size = text.size();
    std::size_t i = 0;
    std::size_t run = 0;  // start of the bytes not yet written
    while (i < size) {
        i = skip_plain(data, i, size, ensure_ascii);
        if (i == size) break;
        out.append(data + run, i - run);
        const auto c = static_cast<unsigned char>(data[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default: append_u_escape(out, c); break;
            }
            ++i;
        } else {
            char32_t code = 0;
            const std::size_t len = decode_utf8(text, i, code);
            if (len == 0) {
                append_u_escape(out, 0xFFFD);
                ++i;
            } else if (code >= 0x10000) {
                const char32_t v = code - 0x10000;
                append_u_escape(out, 0xD800 + (v >> 10));
                append_u_escape(out, 0xDC00 + (v & 0x3FF));
                i += len;
            } else {
                append_u_escape(out, code);
                i += len;
            }
        }
        run = i;
    }
    out.append(data + run, size - run);
    out.push_back('"');
}

void json_dumps(std::string& out, const JsonValue& value, bool ensure_ascii, bool indent, int level) {
    switch (value.kind()) {
        case JsonKind::Null: out += "null"; return;
        case JsonKind::Bool: out += value.as_bool() ? "true" : "false"; return;
        case JsonKind::Int: append_int(out, value.as_int()); return;
        case JsonKind::BigInt: out += value.big_int_text(); return;
        case JsonKind::Float: append_float(out, value.as_float(), true); return;
        case JsonKind::String: json_escape_string(out, value.as_string(), ensure_ascii); return;
        case JsonKind::Array: {
            const JsonArray& items = value.as_array();
            if (items.empty()) {
                out += "[]";
                return;
            }
            out.push_back('[');
            bool first = true;
            for (const JsonValue& item : items) {
                if (!first) out += indent ? "," : ", ";
                first = false;
                if (indent) append_newline_indent(out, level + 1);
                json_dumps(out, item, ensure_ascii, indent, level + 1);
            }
            if (indent) append_newline_indent(out, level);
            out.push_back(']');
            return;
        }
        case JsonKind::Object: {
            const JsonObject& object = value.as_object();
            if (object.empty()) {
                out += "{}";
                return;
            }
            out.push_back('{');
            bool first = true;
            for (const JsonEntry& entry : object) {
                if (!first) out += indent ? "," : ", ";
                first = false;
                if (indent) append_newline_indent(out, level + 1);
                json_escape_string(out, entry.key, ensure_ascii);
                out += ": ";
                json_dumps(out, entry.value, ensure_ascii, indent, level + 1);
            }
            if (indent) append_newline_indent(out, level);
            out.push_back('}');
            return;
        }
    }
}

std::string json_dumps_to_string(const JsonValue& value, bool ensure_ascii, bool indent) {
    std::string out;
    json_dumps(out, value, ensure_ascii, indent, 0);
    return out;
}

std::string json_dumps_compact(const JsonValue& value) { return json_dumps_to_string(value, false, false); }

std::string py_float_repr_json(double value) {
    std::string out;
    append_float(out, value, true);
    return out;
}

std::string py_float_repr(double value) {
    std::string out;
    append_float(out, value, false);
    return out;
}

std::string json_py_repr(const JsonValue& value) {
    std::string out;
    append_py_repr(out, value);
    return out;
}

std::string json_py_str(const JsonValue& value) {
    if (const std::string* text = value.if_string()) return *text;
    if (value.is_null()) return "None";
    return json_py_repr(value);
}

std::string json_py_str_opt(const JsonValue* value) { return value == nullptr ? "None" : json_py_str(*value); }

std::optional<std::string> json_value_text(const JsonValue* value) {
    if (value == nullptr) return std::nullopt;
    switch (value->kind()) {
        case JsonKind::Null: return std::nullopt;
        case JsonKind::Bool: return std::string(value->as_bool() ? "True" : "False");
        case JsonKind::Int: return std::to_string(value->as_int());
        case JsonKind::Float: return py_float_repr(value->as_float());
        case JsonKind::String: return value->as_string();
        case JsonKind::BigInt: return value->big_int_text();
        case JsonKind::Array:
        case JsonKind::Object: return json_dumps_compact(*value);
    }
    return std::nullopt;
}

std::string format_fixed_decimals(double value, int decimals) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (decimals < 0) decimals = 0;
    // The exact decimal value of a double has at most 309 integer digits;
    // to_chars with a precision rounds that exact value half to even, as
    // CPython's %-formatting does.
    std::string out(static_cast<std::size_t>(decimals) + 330, '\0');
    const auto r = std::to_chars(out.data(), out.data() + out.size(), value, std::chars_format::fixed, decimals);
    out.resize(static_cast<std::size_t>(r.ptr - out.data()));
    return out;
}

}  // namespace quorvanel
