// json_loads: Python's json.loads rules, with byte offsets in error texts.
//
// The scanner keeps an explicit stack of open containers instead of recursing,
// so the nesting limit, not the thread's stack size, bounds a document.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "base/pyjson.hpp"
#include "base/pyjson_internal.hpp"
#include "base/pystr.hpp"

namespace quorvanel {

namespace {

constexpr std::string_view kExpectingValue = "Expecting value";
constexpr std::string_view kExpectingComma = "Expecting ',' delimiter";
constexpr std::string_view kExpectingColon = "Expecting ':' delimiter";
constexpr std::string_view kExpectingName = "Expecting property name enclosed in double quotes";
constexpr std::string_view kTooDeep = "Too deeply nested";
constexpr std::string_view kUnterminated = "Unterminated string";
constexpr std::string_view kControl = "Invalid control character";
constexpr std::string_view kBadEscape = "Invalid \\escape";
constexpr std::string_view kBadUnicodeEscape = "Invalid \\uXXXX escape";
constexpr std::string_view kExtraData = "Extra data";


inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads four hexadecimal digits at p (p + 4 <= end); -1 when one is not.
inline int read_hex4(const char* p) {
    const int a = hex_value(p[0]), b = hex_value(p[1]), c = hex_value(p[2]), d = hex_value(p[3]);
    if ((a | b | c | d) < 0) return -1;
    return (a << 12) | (b << 8) | (c << 4) | d;
}

// Writes c in UTF-8 at w; gives the position after it.
char* write_utf8(char* w, char32_t c) {
    if (c < 0x80) {
        *w++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *w++ = static_cast<char>(0xC0 | (c >> 6));
        *w++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *w++ = static_cast<char>(0xE0 | (c >> 12));
        *w++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *w++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *w++ = static_cast<char>(0xF0 | (c >> 18));
        *w++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *w++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *w++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return w;
}

inline JsonValue::Payload& payload_of(JsonValue& value) { return JsonValueAccess::payload(value); }

// The parser's per-thread working memory (its life cycle is described with
// with_json_thread_buffers).
struct ParseBuffers {
    static constinit thread_local bool destroyed;

    struct Open {
        std::size_t base;  // where the container's members start on `items`
        bool is_object;
    };
    std::vector<Open> open;
    // The members read so far of every open container, innermost last (array
    // elements leave the key empty).
    std::vector<JsonEntry> items;
    std::unique_ptr<char[]> scratch;  // decoding buffer of strings with escapes
    std::size_t scratch_size = 0;

    // Empties the stacks (a call that threw may have left members on them).
    void make_ready() {
        items.clear();
        open.clear();
    }

    // Keeps what a typical document needs; gives back what a huge one took.
    void trim() {
        make_ready();
        if (items.capacity() > 4096) std::vector<JsonEntry>().swap(items);
        if (open.capacity() > 1024) std::vector<Open>().swap(open);
        if (scratch_size > (1u << 20)) {
            scratch.reset();
            scratch_size = 0;
        }
    }
};

constinit thread_local bool ParseBuffers::destroyed = false;

class Scanner {
public:
    Scanner(std::string_view text, ParseBuffers& buffers)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), buffers_(buffers),
          open_(buffers.open), items_(buffers.items) {}

    Expected<JsonValue, std::string> run();

private:
    using Open = ParseBuffers::Open;

    void skip_ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    bool fail(std::string_view message, const char* at) {
        error_.assign(message);
        error_ += " at ";
        char digits[24];
        const auto r = std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(at - begin_));
        error_.append(digits, r.ptr);
        return false;
    }

    // Moves past bytes that a string holds as they are.
    void skip_plain() { p_ = json_find_special(p_, end_); }

    bool matches(std::string_view word) const {
        return static_cast<std::size_t>(end_ - p_) >= word.size() && std::memcmp(p_, word.data(), word.size()) == 0;
    }

    bool scan_string(std::string& out);
    bool scan_unicode_escape(char*& w);
    bool scan_number(JsonValue& out);
    bool scan_key(std::string& key);

    const char* begin_;
    const char* p_;
    const char* end_;
    ParseBuffers& buffers_;
    std::vector<Open>& open_;
    std::vector<JsonEntry>& items_;
    JsonValue root_;
    std::string error_;
};

// Position: just after the opening quote. Leaves it just after the closing one.
bool Scanner::scan_string(std::string& out) {
    const char* start = p_;
    skip_plain();
    if (p_ < end_ && *p_ == '"') {
        // No escape: the text is copied once, in one allocation.
        out.assign(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
    }
    if (p_ == end_) return fail(kUnterminated, end_);
    if (*p_ != '\\') return fail(kControl, p_);

    // Escapes only shrink the text, so the rest of the text bounds the
    // result: decode into the reused scratch buffer through a plain pointer
    // and copy the result out once.
    const std::size_t capacity = static_cast<std::size_t>(end_ - start);
    if (buffers_.scratch_size < capacity) {
        buffers_.scratch.reset(new char[capacity]);  // left uninitialised: written before it is read
        buffers_.scratch_size = capacity;
    }
    char* const base = buffers_.scratch.get();
    char* w = base;
    std::memcpy(w, start, static_cast<std::size_t>(p_ - start));
    w += p_ - start;
    for (;;) {
        // p_ is at a backslash.
        if (end_ - p_ < 2) return fail(kUnterminated, end_);
        const char escape = p_[1];
        p_ += 2;
        switch (escape) {
            case '"': *w++ = '"'; break;
            case '\\': *w++ = '\\'; break;
            case '/': *w++ = '/'; break;
            case 'b': *w++ = '\b'; break;
            case 'f': *w++ = '\f'; break;
            case 'n': *w++ = '\n'; break;
            case 'r': *w++ = '\r'; break;
            case 't': *w++ = '\t'; break;
            case 'u':
                if (!scan_unicode_escape(w)) return false;
                break;
            default: return fail(kBadEscape, p_);
        }
        const char* run = p_;
        skip_plain();
        std::memcpy(w, run, static_cast<std::size_t>(p_ - run));
        w += p_ - run;
        if (p_ == end_) return fail(kUnterminated, end_);
        if (*p_ == '"') {
            ++p_;
            out.assign(base, static_cast<std::size_t>(w - base));
            return true;
        }
        if (*p_ != '\\') return fail(kControl, p_);
    }
}

// Position: just after the "u". Writes the character's UTF-8 bytes at w.
bool Scanner::scan_unicode_escape(char*& w) {
    if (end_ - p_ < 4) return fail(kBadUnicodeEscape, p_);
    const int unit = read_hex4(p_);
    if (unit < 0) return fail(kBadUnicodeEscape, p_);
    p_ += 4;
    char32_t c = static_cast<char32_t>(unit);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        int low = -1;
        if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') low = read_hex4(p_ + 2);
        if (low >= 0xDC00 && low <= 0xDFFF) {
            c = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
            p_ += 6;
        } else {
            c = 0xFFFD;
        }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        c = 0xFFFD;
    }
    w = write_utf8(w, c);
    return true;
}

// Python's number pattern: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?
bool Scanner::scan_number(JsonValue& out) {
    const char* start = p_;
    const char* q = p_;
    if (*q == '-') ++q;
    if (q == end_ || !is_ascii_digit(*q)) return fail(kExpectingValue, start);
    const char* int_begin = q;
    if (*q == '0') {
        ++q;
    } else {
        while (q < end_ && is_ascii_digit(*q)) ++q;
    }
    const char* int_end = q;
    bool is_float = false;
    const char* frac_begin = nullptr;
    const char* frac_end = nullptr;
    if (q + 1 < end_ && *q == '.' && is_ascii_digit(q[1])) {
        is_float = true;
        frac_begin = ++q;
        while (q < end_ && is_ascii_digit(*q)) ++q;
        frac_end = q;
    }
    const char* exp_begin = nullptr;
    if (q < end_ && (*q == 'e' || *q == 'E')) {
        const char* e = q + 1;
        if (e < end_ && (*e == '+' || *e == '-')) ++e;
        if (e < end_ && is_ascii_digit(*e)) {
            is_float = true;
            exp_begin = q + 1;
            while (e < end_ && is_ascii_digit(*e)) ++e;
            q = e;
        }
    }
    p_ = q;

    if (!is_float) {
        const std::size_t digits = static_cast<std::size_t>(int_end - int_begin);
        if (digits <= 18) {
            std::int64_t value = 0;
            for (const char* d = int_begin; d < int_end; ++d) value = value * 10 + (*d - '0');
            payload_of(out).emplace<std::int64_t>(*start == '-' ? -value : value);
            return true;
        }
        std::int64_t value = 0;
        const auto r = std::from_chars(start, q, value);
        if (r.ec == std::errc() && r.ptr == q) {
            payload_of(out).emplace<std::int64_t>(value);
        } else {
            out = JsonValue::big_int(std::string(start, q));
        }
        return true;
    }

    double value = 0;
    const auto r = std::from_chars(start, q, value, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        // from_chars refuses magnitudes beyond the double range instead of
        // rounding them; Python gives infinity (1e400) or zero (1e-400).
        // The decimal exponent of the first significant digit tells which.
        std::int64_t exponent = 0;
        if (exp_begin != nullptr) {
            const char* e = exp_begin;
            bool negative = false;
            if (*e == '+' || *e == '-') negative = *e++ == '-';
            for (; e < q; ++e) {
                if (exponent < 1000000000) exponent = exponent * 10 + (*e - '0');
            }
            if (negative) exponent = -exponent;
        }
        std::int64_t lead = 0;  // exponent of the first non-zero digit, before scaling
        bool found = false;
        for (const char* d = int_begin; d < int_end && !found; ++d) {
            if (*d != '0') {
                lead = (int_end - d) - 1;
                found = true;
            }
        }
        for (const char* d = frac_begin; d != nullptr && d < frac_end && !found; ++d) {
            if (*d != '0') {
                lead = -((d - frac_begin) + 1);
                found = true;
            }
        }
        const bool huge = found && exponent + lead > 0;
        value = huge ? std::numeric_limits<double>::infinity() : 0.0;
        if (*start == '-') value = -value;
    } else if (r.ec != std::errc() || r.ptr != q) {
        // Cannot happen for text matching the number pattern; refuse rather
        // than give a wrong value.
        return fail(kExpectingValue, start);
    }
    payload_of(out).emplace<double>(value);
    return true;
}

// Position: where a member name must start. Reads the name and the colon and
// leaves the position at the member's value.
bool Scanner::scan_key(std::string& key) {
    if (p_ == end_ || *p_ != '"') return fail(kExpectingName, p_);
    ++p_;
    if (!scan_string(key)) return false;
    skip_ws();
    if (p_ == end_ || *p_ != ':') return fail(kExpectingColon, p_);
    ++p_;
    skip_ws();
    return true;
}

Expected<JsonValue, std::string> Scanner::run() {
    skip_ws();
    for (;;) {
        // Read one value at p_ (whitespace already skipped) into the slot that
        // waits for it: the last member of the innermost open container, or
        // the root.
        JsonValue& target = open_.empty() ? root_ : items_.back().value;
        if (p_ == end_) {
            fail(kExpectingValue, p_);
            return unexpected(std::move(error_));
        }
        bool ok = true;
        switch (*p_) {
            case '"':
                ++p_;
                ok = scan_string(payload_of(target).emplace<std::string>());
                break;
            case '[':
            case '{': {
                const bool is_object = *p_ == '{';
                if (open_.size() + 1 > static_cast<std::size_t>(kJsonMaxDepth)) {
                    ok = fail(kTooDeep, p_);
                    break;
                }
                ++p_;
                skip_ws();
                if (p_ < end_ && *p_ == (is_object ? '}' : ']')) {
                    ++p_;
                    target = is_object ? JsonValue(JsonObject()) : JsonValue(JsonArray());
                    break;
                }
                open_.push_back(Open{items_.size(), is_object});
                items_.emplace_back();
                if (is_object && !scan_key(items_.back().key)) return unexpected(std::move(error_));
                continue;  // read the first member's value
            }
            case 'n':
                if (matches("null")) {
                    p_ += 4;
                    target = JsonValue();
                } else {
                    ok = fail(kExpectingValue, p_);
                }
                break;
            case 't':
                if (matches("true")) {
                    p_ += 4;
                    payload_of(target).emplace<bool>(true);
                } else {
                    ok = fail(kExpectingValue, p_);
                }
                break;
            case 'f':
                if (matches("false")) {
                    p_ += 5;
                    payload_of(target).emplace<bool>(false);
                } else {
                    ok = fail(kExpectingValue, p_);
                }
                break;
            case 'N':
                if (matches("NaN")) {
                    p_ += 3;
                    target = JsonValue(std::numeric_limits<double>::quiet_NaN());
                } else {
                    ok = fail(kExpectingValue, p_);
                }
                break;
            case 'I':
                if (matches("Infinity")) {
                    p_ += 8;
                    target = JsonValue(std::numeric_limits<double>::infinity());
                } else {
                    ok = fail(kExpectingValue, p_);
                }
                break;
            case '-':
                if (matches("-Infinity")) {
                    p_ += 9;
                    target = JsonValue(-std::numeric_limits<double>::infinity());
                } else {
                    ok = scan_number(target);
                }
                break;
            default:
                if (is_ascii_digit(*p_)) {
                    ok = scan_number(target);
                } else {
                    ok = fail(kExpectingValue, p_);
                }
                break;
        }
        if (!ok) return unexpected(std::move(error_));

        // A value is complete: go on with the open container, closing every
        // container that ends right after it.
        for (;;) {
            if (open_.empty()) {
                skip_ws();
                if (p_ != end_) return unexpected(std::string(kExtraData));
                return std::move(root_);
            }
            const Open open = open_.back();
            skip_ws();
            if (p_ < end_ && *p_ == ',') {
                ++p_;
                skip_ws();
                items_.emplace_back();
                if (open.is_object && !scan_key(items_.back().key)) return unexpected(std::move(error_));
                break;  // read the next member's value
            }
            if (p_ < end_ && *p_ == (open.is_object ? '}' : ']')) {
                ++p_;
                open_.pop_back();
                // Build the container at once at its final size, in the slot
                // that waits for it (below its members on the stack).
                JsonEntry* const members = items_.data() + open.base;
                const std::size_t count = items_.size() - open.base;
                JsonValue& slot = open_.empty() ? root_ : items_[open.base - 1].value;
                if (open.is_object) {
                    json_object_fill_parsed(payload_of(slot).emplace<JsonObject>(), members, count);
                } else {
                    JsonArray& array = payload_of(slot).emplace<JsonArray>();
                    array.reserve(count);
                    for (std::size_t i = 0; i < count; ++i) array.push_back(std::move(members[i].value));
                }
                items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(open.base), items_.end());
                continue;
            }
            fail(kExpectingComma, p_);
            return unexpected(std::move(error_));
        }
    }
}

}  // namespace

Expected<JsonValue, std::string> json_loads(std::string_view text) {
    return with_json_thread_buffers<ParseBuffers>([&](ParseBuffers& buffers) {
        buffers.make_ready();
        return Scanner(text, buffers).run();
    });
}

}  // namespace quorvanel
