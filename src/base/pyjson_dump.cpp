// json_dumps and the Python text forms of values (repr, str, float repr and
// %-formatting), byte for byte as CPython writes them.
//
// The JSON writer is on the hot path of everything the client records and
// sends, so it writes through a raw pointer into a buffer that grows
// geometrically, checking for room before each piece instead of appending
// piece by piece, and copies plain string bytes in 16-byte blocks.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/pyjson.hpp"
#include "base/pyjson_internal.hpp"

namespace quorvanel {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// ---------------------------------------------------------------------------
// Output buffer.
//
// The writers pass the next output position along as a raw pointer and get
// it back (so it stays in a register), and ask room() for the bytes they are
// about to write. The bytes of `text` past the written ones are spare room;
// whoever started the writing cuts `text` back (or copies out of it) at the
// end.
struct OutBuffer {
    std::string& text;
    std::size_t start;  // where this writing began in `text`
    char* end;          // end of the writable room

    OutBuffer(std::string& t, std::size_t s) : text(t), start(s), end(t.data() + t.size()) {}

    char* grow(char* p, std::size_t n);
};

char* OutBuffer::grow(char* p, std::size_t n) {
    const std::size_t used = static_cast<std::size_t>(p - text.data());
    // The room doubles each time, so that a long document (or a long string
    // whose escapes keep asking for room for the rest of it) costs a
    // logarithmic number of moves.
    const std::size_t want = std::max(used + n, start + 2 * (text.size() - start));
    text.resize(used);  // only the written bytes need to move
    text.resize(want);
    end = text.data() + text.size();
    return text.data() + used;
}

inline char* room(OutBuffer& out, char* p, std::size_t n) {
    if (static_cast<std::size_t>(out.end - p) < n) [[unlikely]]
        return out.grow(p, n);
    return p;
}

inline char* put(char* p, const char* text, std::size_t n) {
    std::memcpy(p, text, n);
    return p + n;
}

inline std::uint64_t load64(const char* s) {
    std::uint64_t v;
    std::memcpy(&v, s, 8);
    return v;
}

inline std::uint32_t load32(const char* s) {
    std::uint32_t v;
    std::memcpy(&v, s, 4);
    return v;
}

inline void store64(char* p, std::uint64_t v) { std::memcpy(p, &v, 8); }
inline void store32(char* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

// Copies n < 16 bytes with at most two overlapping loads and stores.
inline void copy_small(char* p, const char* s, std::size_t n) {
    if (n >= 8) {
        const std::uint64_t a = load64(s);
        const std::uint64_t b = load64(s + n - 8);
        store64(p, a);
        store64(p + n - 8, b);
    } else if (n >= 4) {
        const std::uint32_t a = load32(s);
        const std::uint32_t b = load32(s + n - 4);
        store32(p, a);
        store32(p + n - 4, b);
    } else if (n > 0) {
        p[0] = s[0];
        p[n >> 1] = s[n >> 1];
        p[n - 1] = s[n - 1];
    }
}

// ---------------------------------------------------------------------------
// String escaping.

// The escape of every ASCII byte that needs one (the others' entries are
// never read), padded to 8 bytes so that it is copied in one store.
struct EscapeTable {
    char text[128][8];
    unsigned char size[128];
};

constexpr EscapeTable make_escape_table() {
    EscapeTable t{};
    for (int c = 0; c < 128; ++c) {
        char* e = t.text[c];
        e[0] = '\\';
        char letter = 0;
        switch (c) {
            case '"': letter = '"'; break;
            case '\\': letter = '\\'; break;
            case '\b': letter = 'b'; break;
            case '\f': letter = 'f'; break;
            case '\n': letter = 'n'; break;
            case '\r': letter = 'r'; break;
            case '\t': letter = 't'; break;
            default: break;
        }
        if (letter != 0) {
            e[1] = letter;
            t.size[c] = 2;
        } else {
            e[1] = 'u';
            e[2] = '0';
            e[3] = '0';
            e[4] = kHex[c >> 4];
            e[5] = kHex[c & 0xF];
            t.size[c] = 6;
        }
    }
    return t;
}

constexpr EscapeTable kEscapes = make_escape_table();

inline char* put_u_escape(char* p, unsigned unit) {
    p[0] = '\\';
    p[1] = 'u';
    p[2] = kHex[(unit >> 12) & 0xF];
    p[3] = kHex[(unit >> 8) & 0xF];
    p[4] = kHex[(unit >> 4) & 0xF];
    p[5] = kHex[unit & 0xF];
    return p + 6;
}

// Strict UTF-8 decoding of the character at s (s < e): gives its length, or
// 0 for a byte that does not start a well-formed character (overlong forms,
// encoded surrogates and values above U+10FFFF included).
std::size_t decode_utf8(const char* s, const char* e, char32_t& out) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    const std::size_t left = static_cast<std::size_t>(e - s);
    auto cont = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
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

// Bytes that need an escape: below 0x20, a double quote or a backslash, and
// with ensure_ascii also every byte from 0x7F up.
template <bool Ascii>
inline bool needs_escape(unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\' || (Ascii && c >= 0x7F);
}

// Non-zero when one of the eight bytes of x needs an escape.
template <bool Ascii>
inline std::uint64_t escapes_in_word(std::uint64_t x) {
    std::uint64_t hits = json_special_bytes_in_word(x);
    if constexpr (Ascii) {
        // Bytes >= 0x7F: 0x7F carries into the high bit when 1 is added to
        // the low seven bits, and bytes >= 0x80 have it set already.
        constexpr std::uint64_t ones = 0x0101010101010101ull;
        constexpr std::uint64_t highs = 0x8080808080808080ull;
        hits |= (x | ((x & ~highs) + ones)) & highs;
    }
    return hits;
}

#if defined(__SSE2__)
// One bit per byte of the block that needs an escape.
template <bool Ascii>
inline unsigned escapes_in_block(__m128i x) {
    if constexpr (!Ascii) return json_special_bytes_in_block(x);
    const __m128i quote = _mm_cmpeq_epi8(x, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
    // Adding 0x60 maps 0x20..0x7E onto -128..-34 as signed bytes and every
    // other byte above -34.
    const __m128i other = _mm_cmpgt_epi8(_mm_add_epi8(x, _mm_set1_epi8(0x60)), _mm_set1_epi8(-34));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), other)));
}
#endif

// Room an escape asks for beyond the input bytes left: the longest output of
// one escape (a surrogate pair, 12 bytes, for as little as one input byte),
// the 8-byte table stores, and the closing quote with two to spare.
constexpr std::size_t kEscapeRoom = 24;

// Writes the escape of the byte (or, with ensure_ascii, the character) at s,
// which needs one; gives the position after it. Room for (e - s) +
// kEscapeRoom bytes must be there.
template <bool Ascii>
inline const char* put_escape(char*& p, const char* s, const char* e) {
    const auto c = static_cast<unsigned char>(*s);
    if (!Ascii || c < 0x80) {
        std::memcpy(p, kEscapes.text[c & 0x7F], 8);
        p += kEscapes.size[c & 0x7F];
        return s + 1;
    }
    char32_t code = 0;
    const std::size_t len = decode_utf8(s, e, code);
    if (len == 0) {
        p = put_u_escape(p, 0xFFFD);
        return s + 1;
    }
    if (code >= 0x10000) {
        const char32_t v = code - 0x10000;
        p = put_u_escape(p, 0xD800 + (v >> 10));
        p = put_u_escape(p, 0xDC00 + (v & 0x3FF));
    } else {
        p = put_u_escape(p, code);
    }
    return s + len;
}

// Copying the plain bytes of a text up to the next byte that needs an escape.
// Each copier gives how many bytes it copied from s to p (all up to e when
// none needs an escape); all three give the same answer and write the same
// bytes, and differ only in how many bytes they look at at once. Room for
// (e - s) bytes must be there.

// Byte by byte: the plain twin.
template <bool Ascii>
std::size_t copy_plain_run_bytes(char* p, const char* s, const char* e) {
    const char* const start = s;
    while (s < e && !needs_escape<Ascii>(static_cast<unsigned char>(*s))) *p++ = *s++;
    return static_cast<std::size_t>(s - start);
}

// An 8-byte word at a time, then byte by byte.
template <bool Ascii>
std::size_t copy_plain_run_words(char* p, const char* s, const char* e) {
    const char* const start = s;
    while (e - s >= 8) {
        const std::uint64_t word = load64(s);
        if (escapes_in_word<Ascii>(word) != 0) break;
        store64(p, word);
        s += 8;
        p += 8;
    }
    return static_cast<std::size_t>(s - start) + copy_plain_run_bytes<Ascii>(p, s, e);
}

#if defined(__SSE2__)
// A 16-byte block at a time: each block is stored before it is checked (the
// room is there), and only its plain bytes count. The last partial block is
// checked through the block that ends at e, so the text that ends at e must
// be at least 16 bytes long (s itself may be closer to e).
template <bool Ascii>
std::size_t copy_plain_run_blocks(char* p, const char* s, const char* e) {
    const char* const start = s;
    while (e - s >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x);
        const unsigned hits = escapes_in_block<Ascii>(x);
        if (hits != 0) return static_cast<std::size_t>(s - start) + static_cast<unsigned>(__builtin_ctz(hits));
        s += 16;
        p += 16;
    }
    const auto left = static_cast<unsigned>(e - s);
    if (left == 0) return static_cast<std::size_t>(s - start);
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e - 16));
    const unsigned hits = escapes_in_block<Ascii>(x) >> (16 - left);
    const unsigned plain = hits == 0 ? left : static_cast<unsigned>(__builtin_ctz(hits));
    copy_small(p, s, plain);
    return static_cast<std::size_t>(s - start) + plain;
}
#endif

// Writes the bytes from s to e escaped, without the quotes: plain runs by
// CopyRun, each escape by put_escape. On entry there is room for (e - s) + 3
// bytes (the closing quote and two to spare); on return there is room for 3.
template <bool Ascii, std::size_t (*CopyRun)(char*, const char*, const char*)>
char* put_escaped(OutBuffer& out, char* p, const char* s, const char* e) {
    for (;;) {
        const std::size_t plain = CopyRun(p, s, e);
        s += plain;
        p += plain;
        if (s == e) return p;
        p = room(out, p, static_cast<std::size_t>(e - s) + kEscapeRoom);
        s = put_escape<Ascii>(p, s, e);
        if constexpr (Ascii) {
            // Text in other scripts comes in runs of characters to escape.
            while (s != e && static_cast<unsigned char>(*s) >= 0x80) {
                p = room(out, p, static_cast<std::size_t>(e - s) + kEscapeRoom);
                s = put_escape<Ascii>(p, s, e);
            }
        }
    }
}

// Room a string needs beyond its own bytes: both quotes and two to spare.
// Whoever writes a string asks for its length plus this much, and finds at
// least the two spare bytes still there afterwards (escapes ask for their own
// room as they go).
constexpr std::size_t kStringRoom = 4;

// Copies a text of fewer than 16 bytes when none of them needs an escape
// (most keys and many values), checking and copying it whole with at most
// two overlapping loads and stores; false (nothing written) otherwise.
template <bool Ascii>
inline bool copy_plain_short(char* p, const char* s, std::size_t n) {
    if (n >= 8) {
        const std::uint64_t a = load64(s);
        const std::uint64_t b = load64(s + n - 8);
        if ((escapes_in_word<Ascii>(a) | escapes_in_word<Ascii>(b)) != 0) return false;
        store64(p, a);
        store64(p + n - 8, b);
    } else if (n >= 4) {
        const std::uint32_t a = load32(s);
        const std::uint32_t b = load32(s + n - 4);
        if (escapes_in_word<Ascii>(a | (std::uint64_t{b} << 32)) != 0) return false;
        store32(p, a);
        store32(p + n - 4, b);
    } else if (n > 0) {
        const auto c0 = static_cast<unsigned char>(s[0]);
        const auto c1 = static_cast<unsigned char>(s[n >> 1]);
        const auto c2 = static_cast<unsigned char>(s[n - 1]);
        if (needs_escape<Ascii>(c0) || needs_escape<Ascii>(c1) || needs_escape<Ascii>(c2)) return false;
        p[0] = s[0];
        p[n >> 1] = s[n >> 1];
        p[n - 1] = s[n - 1];
    }
    return true;
}

// The text between the quotes, for any text that copy_plain_short does not
// take.
template <bool Ascii>
char* put_text(OutBuffer& out, char* p, const char* s, std::size_t n) {
#if defined(__SSE2__)
    if (n >= 16) return put_escaped<Ascii, copy_plain_run_blocks<Ascii>>(out, p, s, s + n);
#endif
    return put_escaped<Ascii, copy_plain_run_words<Ascii>>(out, p, s, s + n);
}

template <bool Ascii>
inline char* put_string_in_room(OutBuffer& out, char* p, const char* s, std::size_t n) {
    *p++ = '"';
    if (n < 16 && copy_plain_short<Ascii>(p, s, n)) {
        p += n;
    } else {
        p = put_text<Ascii>(out, p, s, n);
    }
    *p++ = '"';
    return p;
}

template <bool Ascii>
inline char* put_string(OutBuffer& out, char* p, const char* s, std::size_t n) {
    return put_string_in_room<Ascii>(out, room(out, p, n + kStringRoom), s, n);
}

// A whole quoted string through one forced copier, for the escaping entry
// points that the tests compare with the fast one.
template <bool Ascii, std::size_t (*CopyRun)(char*, const char*, const char*)>
char* put_string_through(OutBuffer& out, char* p, const char* s, std::size_t n) {
    p = room(out, p, n + kStringRoom);
    *p++ = '"';
    p = put_escaped<Ascii, CopyRun>(out, p, s, s + n);
    *p++ = '"';
    return p;
}

// ---------------------------------------------------------------------------
// Numbers.

// Longest text of an Int (20 characters) or a float (24), rounded up.
constexpr std::size_t kNumberRoom = 32;

char* put_int(char* p, std::int64_t v) { return std::to_chars(p, p + 24, v).ptr; }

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

// Writes Python's repr of the float (at most kNumberRoom bytes).
char* put_float(char* p, double value, bool json_spelling) {
    if (std::isnan(value)) return json_spelling ? put(p, "NaN", 3) : put(p, "nan", 3);
    if (std::isinf(value)) {
        if (value < 0) *p++ = '-';
        return json_spelling ? put(p, "Infinity", 8) : put(p, "inf", 3);
    }
    if (std::signbit(value)) *p++ = '-';
    const ShortestDigits s = shortest_digits(std::fabs(value));
    const int n = s.count;
    const int e = s.exponent;
    if (e >= -4 && e <= 15) {
        if (e >= 0) {
            if (n > e + 1) {
                p = put(p, s.digits, static_cast<std::size_t>(e + 1));
                *p++ = '.';
                p = put(p, s.digits + e + 1, static_cast<std::size_t>(n - e - 1));
            } else {
                p = put(p, s.digits, static_cast<std::size_t>(n));
                std::memset(p, '0', static_cast<std::size_t>(e + 1 - n));
                p += e + 1 - n;
                p = put(p, ".0", 2);
            }
        } else {
            p = put(p, "0.", 2);
            std::memset(p, '0', static_cast<std::size_t>(-e - 1));
            p += -e - 1;
            p = put(p, s.digits, static_cast<std::size_t>(n));
        }
        return p;
    }
    *p++ = s.digits[0];
    if (n > 1) {
        *p++ = '.';
        p = put(p, s.digits + 1, static_cast<std::size_t>(n - 1));
    }
    *p++ = 'e';
    *p++ = e < 0 ? '-' : '+';
    const int magnitude = e < 0 ? -e : e;
    if (magnitude < 10) *p++ = '0';
    return put_int(p, magnitude);
}

void append_int(std::string& out, std::int64_t v) {
    char text[kNumberRoom];
    out.append(text, put_int(text, v));
}

void append_float(std::string& out, double value, bool json_spelling) {
    char text[kNumberRoom];
    out.append(text, put_float(text, value, json_spelling));
}

// ---------------------------------------------------------------------------
// Prefetching.
//
// A document is a tree of separately allocated blocks (the entries of each
// container, the characters of each longer text), and when it is not in the
// cache, waiting for those blocks costs as much as the writing. So a
// container asks for its whole block of entries as it starts, and for the
// block of each child a few children ahead of the one it writes.
constexpr std::size_t kPrefetchAhead = 4;
constexpr std::size_t kPrefetchEntryBytes = 4096;

inline void prefetch(const void* address) {
#if defined(__GNUC__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

inline void prefetch_entries(const void* data, std::size_t size) {
    const char* const bytes = static_cast<const char*>(data);
    size = std::min(size, kPrefetchEntryBytes);
    for (std::size_t offset = 0; offset < size; offset += 64) prefetch(bytes + offset);
}

// The start of the value's own block, if it has one.
inline void prefetch_child(const JsonValue& value) {
    const JsonValue::Payload& payload = value.payload();
    switch (value.kind()) {
        case JsonKind::String: prefetch(std::get_if<std::string>(&payload)->data()); return;
        case JsonKind::Array: prefetch(std::get_if<JsonArray>(&payload)->data()); return;
        case JsonKind::Object: prefetch(std::get_if<JsonObject>(&payload)->entries().data()); return;
        default: return;
    }
}

// ---------------------------------------------------------------------------
// Values.

// Room for a key with its separators: ", " before it, its quotes and the
// ": " after it.
constexpr std::size_t kEntryRoom = 2 + kStringRoom;

template <bool Ascii, bool Indent>
char* put_array(OutBuffer& out, char* p, const JsonArray& items, int level);

template <bool Ascii, bool Indent>
char* put_object(OutBuffer& out, char* p, const JsonObject& object, int level);

template <bool Ascii, bool Indent>
inline char* put_value(OutBuffer& out, char* p, const JsonValue& value, int level) {
    const JsonValue::Payload& payload = value.payload();
    switch (value.kind()) {
        case JsonKind::Null: p = room(out, p, 4); return put(p, "null", 4);
        case JsonKind::Bool:
            p = room(out, p, 5);
            return *std::get_if<bool>(&payload) ? put(p, "true", 4) : put(p, "false", 5);
        case JsonKind::Int: p = room(out, p, kNumberRoom); return put_int(p, *std::get_if<std::int64_t>(&payload));
        case JsonKind::BigInt: {
            const std::string& digits = std::get_if<JsonBigInt>(&payload)->digits;
            p = room(out, p, digits.size());
            return put(p, digits.data(), digits.size());
        }
        case JsonKind::Float:
            p = room(out, p, kNumberRoom);
            return put_float(p, *std::get_if<double>(&payload), true);
        case JsonKind::String: {
            const std::string& text = *std::get_if<std::string>(&payload);
            return put_string<Ascii>(out, p, text.data(), text.size());
        }
        case JsonKind::Array: return put_array<Ascii, Indent>(out, p, *std::get_if<JsonArray>(&payload), level);
        case JsonKind::Object: return put_object<Ascii, Indent>(out, p, *std::get_if<JsonObject>(&payload), level);
    }
    return p;
}

// A line feed and the indentation of `level`, after room for `more` bytes
// was asked for as well.
inline char* put_newline_indent(OutBuffer& out, char* p, int level, std::size_t more) {
    const auto spaces = static_cast<std::size_t>(level) * 2;
    p = room(out, p, 1 + spaces + more);
    *p++ = '\n';
    std::memset(p, ' ', spaces);
    return p + spaces;
}

template <bool Ascii, bool Indent>
char* put_array(OutBuffer& out, char* p, const JsonArray& items, int level) {
    const std::size_t count = items.size();
    if (count == 0) {
        p = room(out, p, 2);
        return put(p, "[]", 2);
    }
    const JsonValue* const item = items.data();
    prefetch_entries(item, count * sizeof(JsonValue));
    for (std::size_t i = 0; i < count && i < kPrefetchAhead; ++i) prefetch_child(item[i]);
    p = room(out, p, 1);
    *p++ = '[';
    for (std::size_t i = 0; i < count; ++i) {
        if (i + kPrefetchAhead < count) prefetch_child(item[i + kPrefetchAhead]);
        if constexpr (Indent) {
            if (i != 0) {
                p = room(out, p, 1);
                *p++ = ',';
            }
            p = put_newline_indent(out, p, level + 1, 0);
        } else if (i != 0) {
            p = room(out, p, 2);
            p = put(p, ", ", 2);
        }
        p = put_value<Ascii, Indent>(out, p, item[i], level + 1);
    }
    if constexpr (Indent) p = put_newline_indent(out, p, level, 0);
    p = room(out, p, 1);
    *p++ = ']';
    return p;
}

template <bool Ascii, bool Indent>
char* put_object(OutBuffer& out, char* p, const JsonObject& object, int level) {
    const std::size_t count = object.size();
    if (count == 0) {
        p = room(out, p, 2);
        return put(p, "{}", 2);
    }
    const JsonEntry* const entry = object.entries().data();
    prefetch_entries(entry, count * sizeof(JsonEntry));
    for (std::size_t i = 0; i < count && i < kPrefetchAhead; ++i) prefetch_child(entry[i].value);
    p = room(out, p, 1);
    *p++ = '{';
    for (std::size_t i = 0; i < count; ++i) {
        if (i + kPrefetchAhead < count) prefetch_child(entry[i + kPrefetchAhead].value);
        const std::string& key = entry[i].key;
        if constexpr (Indent) {
            if (i != 0) {
                p = room(out, p, 1);
                *p++ = ',';
            }
            p = put_newline_indent(out, p, level + 1, key.size() + kEntryRoom);
        } else {
            p = room(out, p, key.size() + kEntryRoom);
            if (i != 0) p = put(p, ", ", 2);
        }
        p = put_string_in_room<Ascii>(out, p, key.data(), key.size());
        p = put(p, ": ", 2);
        p = put_value<Ascii, Indent>(out, p, entry[i].value, level + 1);
    }
    if constexpr (Indent) p = put_newline_indent(out, p, level, 0);
    p = room(out, p, 1);
    *p++ = '}';
    return p;
}

char* put_json(OutBuffer& out, char* p, const JsonValue& value, bool ensure_ascii, bool indent, int level) {
    if (ensure_ascii) {
        return indent ? put_value<true, true>(out, p, value, level) : put_value<true, false>(out, p, value, level);
    }
    return indent ? put_value<false, true>(out, p, value, level) : put_value<false, false>(out, p, value, level);
}

// ---------------------------------------------------------------------------
// Whole documents.

// Writes into `out` from its end on, then cuts it to what was written (back
// to where it was if writing throws).
template <typename Write>
void append_through_buffer(std::string& out, std::size_t first_room, Write&& write) {
    const std::size_t start = out.size();
    out.resize(start + first_room);
    try {
        OutBuffer buffer(out, start);
        char* const p = write(buffer, out.data() + start);
        out.resize(static_cast<std::size_t>(p - out.data()));
    } catch (...) {
        out.resize(start);
        throw;
    }
}

// The output buffer of the writers that give a new text, per thread (its
// life cycle is described with with_json_thread_buffers): the document is
// written there and copied once into a text of exactly its size.
struct DumpBuffers {
    static constexpr std::size_t kFirst = 4096;
    static constexpr std::size_t kKept = std::size_t{1} << 20;
    static constinit thread_local bool destroyed;

    std::string text;

    void make_ready() {
        if (text.size() < kFirst) text.resize(kFirst);
    }

    // A buffer grown by a large document is let go rather than kept.
    void trim() {
        if (text.size() > kKept) std::string().swap(text);
    }
};

constinit thread_local bool DumpBuffers::destroyed = false;

// ---------------------------------------------------------------------------
// Python text forms.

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
    append_through_buffer(out, text.size() + kStringRoom, [&](OutBuffer& buffer, char* p) {
        return ensure_ascii ? put_string<true>(buffer, p, text.data(), text.size())
                            : put_string<false>(buffer, p, text.data(), text.size());
    });
}

void json_dumps(std::string& out, const JsonValue& value, bool ensure_ascii, bool indent, int level) {
    if (level < 0) level = 0;  // there is no indentation to take back above the top
    append_through_buffer(out, 256, [&](OutBuffer& buffer, char* p) {
        return put_json(buffer, p, value, ensure_ascii, indent, level);
    });
}

void json_escape_string_plain(std::string& out, std::string_view text, bool ensure_ascii) {
    append_through_buffer(out, text.size() + kStringRoom, [&](OutBuffer& buffer, char* p) {
        return ensure_ascii ? put_string_through<true, copy_plain_run_bytes<true>>(buffer, p, text.data(), text.size())
                            : put_string_through<false, copy_plain_run_bytes<false>>(buffer, p, text.data(), text.size());
    });
}

void json_escape_string_words(std::string& out, std::string_view text, bool ensure_ascii) {
    append_through_buffer(out, text.size() + kStringRoom, [&](OutBuffer& buffer, char* p) {
        return ensure_ascii ? put_string_through<true, copy_plain_run_words<true>>(buffer, p, text.data(), text.size())
                            : put_string_through<false, copy_plain_run_words<false>>(buffer, p, text.data(), text.size());
    });
}

std::string json_dumps_to_string(const JsonValue& value, bool ensure_ascii, bool indent) {
    // Without reusable per-thread memory, writing straight into the result
    // spares a scratch buffer and a copy.
    if (DumpBuffers::destroyed || !thread_memory_reusable()) {
        std::string out;
        json_dumps(out, value, ensure_ascii, indent, 0);
        return out;
    }
    return with_json_thread_buffers<DumpBuffers>([&](DumpBuffers& buffers) {
        buffers.make_ready();
        OutBuffer buffer(buffers.text, 0);
        char* const p = put_json(buffer, buffers.text.data(), value, ensure_ascii, indent, 0);
        return std::string(buffers.text.data(), static_cast<std::size_t>(p - buffers.text.data()));
    });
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
