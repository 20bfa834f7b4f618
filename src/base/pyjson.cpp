// JsonValue and the ordered object: keyed access, equality, truthiness and
// coercions (parsing and writing live in pyjson_parse.cpp / pyjson_dump.cpp).
#include "base/pyjson.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/random_source.hpp"

namespace quorvanel {

// ---------------------------------------------------------------------------
// Hash index of JsonObject.

namespace {

// Objects smaller than this are searched by scanning their keys; hashing and
// an index only pay off beyond a handful of entries.
constexpr std::size_t kIndexThreshold = 8;

// Eight bytes come from the system random source when it works; the fallback mixes the address of
// a local, which varies between runs only when the system places the stack at different addresses.
std::uint64_t random_seed() {
    std::uint64_t seed = 0;
    if (!random_bytes(&seed, sizeof seed)) {
        // No system random source: fall back to something that still varies
        // between runs; the seed only guards against crafted collisions.
        seed = reinterpret_cast<std::uintptr_t>(&seed) * 0x9E3779B97F4A7C15ull;
    }
    // Setting the low bit makes the seed odd, so it is never zero, whatever the source or the
    // fallback produced.
    return seed | 1;
}

// One seed for the whole process: objects are built in one thread and read in
// another (a worker hands its results to the window), so every thread must
// hash a key the same way.
std::uint64_t hash_seed() {
    // A function-local static is initialised once, even when several threads call this at the same
    // time, so every key hashed anywhere in the process uses this one value.
    static const std::uint64_t seed = random_seed();
    return seed;
}

// 64x64->128-bit multiply, folded: the mixing step of the key hash.
inline std::uint64_t fold_multiply(std::uint64_t a, std::uint64_t b) {
    // The low and high halves of the full 128-bit product are XORed together, so no bits of the
    // product are lost; for example a = b = 2^32 gives a product of 2^64, with a low half of 0 and
    // a high half of 1, so the result is 1.
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// memcpy reads eight bytes at any alignment without breaking aliasing rules; the bytes go into the
// word in host byte order.
inline std::uint64_t load_word(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
}

// The first n (< 8) bytes at p as the low bytes of a word.
inline std::uint64_t load_partial(const char* p, std::size_t n) {
    // The word starts at zero, so the bytes beyond n stay zero; a 3-byte tail fills only three
    // bytes of the word.
    std::uint64_t word = 0;
    std::memcpy(&word, p, n);
    return word;
}

// Keys are mostly short names: up to 16 bytes take two multiplies.
std::uint64_t hash_key(std::string_view key) {
    constexpr std::uint64_t k0 = 0xa0761d6478bd642full;
    constexpr std::uint64_t k1 = 0xe7037ed1a0b428dbull;
    constexpr std::uint64_t k2 = 0x8ebc6af09c88c6e3ull;
    const char* p = key.data();
    std::size_t n = key.size();
    // The seed goes into both factors of every multiply: a factor of zero
    // would erase everything hashed before it, and without the seed nobody
    // can aim for one.
    const std::uint64_t seed = hash_seed();
    const std::uint64_t ks = k1 ^ seed;
    std::uint64_t h = seed ^ k0;
    // Blocks of 16 bytes are taken while more than 16 remain, so the tail keeps between 1 and 16
    // bytes of any non-empty key. For a 40-byte key, n goes from 40 to 24 and then to 8, and the
    // last 8 bytes reach the n == 8 branch below.
    while (n > 16) {
        h = fold_multiply(load_word(p) ^ ks, load_word(p + 8) ^ h);
        p += 16;
        n -= 16;
    }
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    // The tail is split into two words. With 9 to 16 bytes, a is a full word and b takes the rest.
    // With exactly 8 bytes, a is that word and b stays zero. With fewer than 8, a holds them
    // zero-padded.
    if (n > 8) {
        a = load_word(p);
        b = load_partial(p + 8, n - 8);
    } else if (n == 8) {
        a = load_word(p);
    } else {
        a = load_partial(p, n);
    }
    // The key length is the factor of the last multiply. Without it, "a" and "a\0" would give the
    // same zero-padded tail word and the same hash.
    return fold_multiply(fold_multiply(a ^ ks, b ^ h) ^ k2, static_cast<std::uint64_t>(key.size()) ^ k1);
}

}  // namespace

// Everything that touches JsonObject's internals.
struct JsonObjectAccess {
    // No entry can have this position; find and find_indexed return it when the key is absent.
    static constexpr std::uint64_t kNotFound = ~0ull;

    // The tag is the high half of the hash, while the starting slot comes from the low bits
    // through the mask, so the tag still tells apart keys that start at the same slot.
    static std::uint32_t tag_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }

    // An object has an index only when it holds more than kIndexThreshold entries, because rebuild
    // clears slots_ at or below that size. Without an index, the search compares sizes first and
    // calls memcmp only on keys of equal length.
    static std::size_t find(const JsonObject& o, std::string_view key) {
        const auto& entries = o.entries_;
        if (o.slots_.empty()) {
            for (std::size_t i = 0; i < entries.size(); ++i) {
                const std::string& k = entries[i].key;
                if (k.size() == key.size() && std::memcmp(k.data(), key.data(), key.size()) == 0) return i;
            }
            return kNotFound;
        }
        return find_indexed(o, key, hash_key(key));
    }

    // Lookup through the index (present) with the key's hash.
    static std::size_t find_indexed(const JsonObject& o, std::string_view key, std::uint64_t h) {
        const std::uint32_t tag = tag_of(h);
        const std::size_t mask = o.slots_.size() - 1;
        // This is linear probing, wrapping through a power-of-two table. The loop always ends
        // because every table is sized to at least twice its entry count, so an empty slot always
        // exists.
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            const std::uint64_t slot = o.slots_[i];
            if (slot == 0) return kNotFound;
            // An equal tag only shortlists the slot. The key itself is still compared, because
            // different keys can share the high 32 bits of their hashes.
            if (static_cast<std::uint32_t>(slot >> 32) == tag) {
                const std::size_t pos = static_cast<std::uint32_t>(slot) - 1;
                if (o.entries_[pos].key == key) return pos;
            }
        }
    }

    static void place(JsonObject& o, std::uint64_t hash, std::size_t pos) {
        const std::size_t mask = o.slots_.size() - 1;
        std::size_t i = hash & mask;
        while (o.slots_[i] != 0) i = (i + 1) & mask;
        // A slot holds the tag in its high half and pos + 1 in its low half, so zero can mean
        // empty: tag 5 with position 3 is stored as (5 << 32) | 4.
        o.slots_[i] = (static_cast<std::uint64_t>(tag_of(hash)) << 32) | static_cast<std::uint32_t>(pos + 1);
    }

    static void rebuild(JsonObject& o) {
        const std::size_t n = o.entries_.size();
        if (n <= kIndexThreshold) {
            o.slots_.clear();
            o.slots_.shrink_to_fit();
            return;
        }
        // The capacity is the smallest power of two that is at least 16 and at least 2n: n = 9
        // gives 32, and n = 20 gives 64.
        std::size_t capacity = 16;
        while (capacity < n * 2) capacity *= 2;
        o.slots_.assign(capacity, 0);
        for (std::size_t i = 0; i < n; ++i) place(o, hash_key(o.entries_[i].key), i);
    }

    // Appends a key known to be absent.
    static JsonValue& append(JsonObject& o, std::string&& key, JsonValue&& value) {
        o.entries_.emplace_back(std::move(key), std::move(value));
        const std::size_t n = o.entries_.size();
        if (n > kIndexThreshold) {
            // The 9th entry builds the index, with 32 slots. Entries 10 to 16 are only placed into
            // it. The 17th would pass half load (34 > 32), so the table is rebuilt at 64 slots.
            if (o.slots_.empty() || n * 2 > o.slots_.size()) {
                rebuild(o);
            } else {
                place(o, hash_key(o.entries_.back().key), n - 1);
            }
        }
        return o.entries_.back().value;
    }

    // The remaining entries keep their order. Dropping to kIndexThreshold entries or fewer also
    // drops the index, because rebuild is called.
    static std::optional<JsonValue> remove(JsonObject& o, std::string_view key) {
        const std::size_t pos = find(o, key);
        if (pos == kNotFound) return std::nullopt;
        std::optional<JsonValue> removed(std::move(o.entries_[pos].value));
        o.entries_.erase(o.entries_.begin() + static_cast<std::ptrdiff_t>(pos));
        // Later entries moved up one place; renumbering the index is linear
        // anyway, so rebuild it.
        if (!o.slots_.empty()) rebuild(o);
        return removed;
    }

    // The members are moved from. A repeated key keeps the position of its first occurrence and
    // takes the value of its last, so members a=1, b=2, a=3 give entries a=3, b=2.
    static void fill(JsonObject& o, JsonEntry* members, std::size_t n) {
        o.entries_.reserve(n);
        if (n <= kIndexThreshold) {
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t pos = find(o, members[i].key);
                if (pos == kNotFound) {
                    o.entries_.push_back(std::move(members[i]));
                } else {
                    o.entries_[pos].value = std::move(members[i].value);
                }
            }
            return;
        }
        // Sized for all n members up front, so the index never grows here.
        std::size_t capacity = 16;
        while (capacity < n * 2) capacity *= 2;
        o.slots_.assign(capacity, 0);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t h = hash_key(members[i].key);
            const std::size_t pos = find_indexed(o, members[i].key, h);
            if (pos != kNotFound) {
                o.entries_[pos].value = std::move(members[i].value);
                continue;
            }
            // The slot is placed before the push, because the new entry's position is the size of
            // entries_ before it is appended.
            place(o, h, o.entries_.size());
            o.entries_.push_back(std::move(members[i]));
        }
        // Repeated keys can leave a small object behind: drop its index.
        if (o.entries_.size() <= kIndexThreshold) rebuild(o);
    }

};

// Only the entry storage is reserved; the hash index is still sized by append.
void JsonObject::reserve(std::size_t n) { entries_.reserve(n); }

void json_object_fill_parsed(JsonObject& object, JsonEntry* members, std::size_t count) {
    JsonObjectAccess::fill(object, members, count);
}

JsonObject new_json_object() { return JsonObject(); }

// Through json_object_insert_owned, a repeated key keeps its first position and takes its last
// value.
JsonObject json_object_from_entries(std::vector<std::pair<std::string, JsonValue>> entries) {
    JsonObject object;
    object.reserve(entries.size());
    for (auto& [key, value] : entries) json_object_insert_owned(object, std::move(key), std::move(value));
    return object;
}

const JsonValue* json_object_get(const JsonObject& object, std::string_view key) {
    // For an empty object, the check returns before any key is hashed or scanned.
    if (object.empty()) return nullptr;
    const std::size_t pos = JsonObjectAccess::find(object, key);
    return pos == JsonObjectAccess::kNotFound ? nullptr : &object.entry_at(pos).value;
}

JsonValue* json_object_get_mut(JsonObject& object, std::string_view key) {
    if (object.empty()) return nullptr;
    const std::size_t pos = JsonObjectAccess::find(object, key);
    return pos == JsonObjectAccess::kNotFound ? nullptr : &object.value_at(pos);
}

// An existing key has its value replaced where it stands, so the order of entries is unchanged;
// only a new key is appended at the end.
void json_object_insert(JsonObject& object, std::string_view key, JsonValue value) {
    const std::size_t pos = JsonObjectAccess::find(object, key);
    if (pos != JsonObjectAccess::kNotFound) {
        object.value_at(pos) = std::move(value);
        return;
    }
    JsonObjectAccess::append(object, std::string(key), std::move(value));
}

void json_object_insert_owned(JsonObject& object, std::string&& key, JsonValue value) {
    const std::size_t pos = JsonObjectAccess::find(object, key);
    if (pos != JsonObjectAccess::kNotFound) {
        object.value_at(pos) = std::move(value);
        return;
    }
    JsonObjectAccess::append(object, std::move(key), std::move(value));
}

// When the key exists, its value is returned untouched and default_value is discarded.
JsonValue& json_object_setdefault(JsonObject& object, std::string_view key, JsonValue default_value) {
    const std::size_t pos = JsonObjectAccess::find(object, key);
    if (pos != JsonObjectAccess::kNotFound) return object.value_at(pos);
    return JsonObjectAccess::append(object, std::string(key), std::move(default_value));
}

std::optional<JsonValue> json_object_remove(JsonObject& object, std::string_view key) {
    return JsonObjectAccess::remove(object, key);
}

// Order does not matter here: {a:1, b:2} equals {b:2, a:1}. Equal sizes plus a match for each key
// are enough, because the insert and fill paths keep the keys of an object unique.
bool json_object_entries_equal(const std::vector<JsonEntry>& entries, const JsonObject& other) {
    if (entries.size() != other.size()) return false;
    for (const JsonEntry& entry : entries) {
        const JsonValue* theirs = json_object_get(other, entry.key);
        if (theirs == nullptr || !json_values_equal(entry.value, *theirs)) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Equality and truthiness.

namespace {

// Bools count as numbers, so true, 1 and 1.0 all compare equal in json_values_equal. NaN never
// equals anything, itself included, because x == y is false for it.
bool as_number(const JsonValue& v, double& out) {
    switch (v.kind()) {
        case JsonKind::Bool: out = v.as_bool() ? 1.0 : 0.0; return true;
        case JsonKind::Int: out = static_cast<double>(v.as_int()); return true;
        case JsonKind::Float: out = v.as_float(); return true;
        default: return false;
    }
}

}  // namespace

bool json_values_equal(const JsonValue& a, const JsonValue& b) {
    double x = 0;
    if (as_number(a, x)) {
        double y = 0;
        return as_number(b, y) && x == y;
    }
    // BigInt is not a number for as_number, so a BigInt never equals an Int or a Float, and two
    // BigInts compare by their text.
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case JsonKind::Null: return true;
        case JsonKind::BigInt: return a.big_int_text() == b.big_int_text();
        case JsonKind::String: return a.as_string() == b.as_string();
        case JsonKind::Array: {
            const JsonArray& left = a.as_array();
            const JsonArray& right = b.as_array();
            if (left.size() != right.size()) return false;
            for (std::size_t i = 0; i < left.size(); ++i) {
                if (!json_values_equal(left[i], right[i])) return false;
            }
            return true;
        }
        case JsonKind::Object: return json_object_entries_equal(a.as_object().entries(), b.as_object());
        default: return false;  // numbers are handled above
    }
}

// Every BigInt counts as true, whatever its text, and a Float is false only at zero.
bool json_truthy(const JsonValue& value) {
    switch (value.kind()) {
        case JsonKind::Null: return false;
        case JsonKind::Bool: return value.as_bool();
        case JsonKind::Int: return value.as_int() != 0;
        case JsonKind::BigInt: return true;
        case JsonKind::Float: return value.as_float() != 0.0;  // NaN != 0.0 holds
        case JsonKind::String: return !value.as_string().empty();
        case JsonKind::Array: return !value.as_array().empty();
        case JsonKind::Object: return !value.as_object().empty();
    }
    return false;
}

const JsonValue* json_truthy_or_none(const JsonValue* value) {
    return value != nullptr && json_truthy(*value) ? value : nullptr;
}

// The result is null when value is not an object, when the key is missing, or when the member is
// falsy.
const JsonValue* json_get_truthy(const JsonValue& value, std::string_view key) {
    const JsonObject* object = value.if_object();
    if (object == nullptr) return nullptr;
    return json_truthy_or_none(json_object_get(*object, key));
}

// Only a non-empty string member yields a value; a truthy non-string such as 1 still gives
// nullopt.
std::optional<std::string> json_get_truthy_str(const JsonValue& value, std::string_view key) {
    const JsonObject* object = value.if_object();
    if (object == nullptr) return std::nullopt;
    const JsonValue* member = json_object_get(*object, key);
    if (member == nullptr) return std::nullopt;
    const std::string* text = member->if_string();
    if (text == nullptr || text->empty()) return std::nullopt;
    return *text;
}

// ---------------------------------------------------------------------------
// Integer coercion.

namespace {

// Only trim_white_space uses this set, on decoded code points.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the UTF-8 character starting at text[i]; gives its length (0 when the
// bytes there are not a well-formed character).
std::size_t decode_at(std::string_view text, std::size_t i, char32_t& out) {
    // The caller must pass i < text.size(). Worked case: the bytes 0xC2 0xA0 give len 2 and c =
    // (0x02 << 6) | 0x20 = 0xA0.
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t len = 0;
    char32_t c = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        c = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        c = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        c = b0 & 0x07;
    } else {
        return 0;
    }
    // A multi-byte character cut off at the end of the text returns 0, which stops trimming.
    if (i + len > text.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        c = (c << 6) | (b & 0x3F);
    }
    out = c;
    return len;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        char32_t c = 0;
        const std::size_t len = decode_at(text, start, c);
        if (len == 0 || !is_white_space(c)) break;
        start += len;
    }
    std::size_t stop = text.size();
    while (stop > start) {
        std::size_t begin = stop - 1;
        // The scan steps back over at most three continuation bytes to reach a lead byte. The
        // decoded length must then end exactly at stop. For "x\xC2\xA0", begin moves from 2 to 1,
        // decodes 2 bytes, and stop becomes 1.
        while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80 && stop - begin < 4) {
            --begin;
        }
        char32_t c = 0;
        const std::size_t len = decode_at(text, begin, c);
        if (len != stop - begin || !is_white_space(c)) break;
        stop = begin;
    }
    return text.substr(start, stop - start);
}

// Leading and trailing white space is trimmed, and at most one sign is allowed. Any other
// character gives 0, so "1.5", "0x10", "" and "-" all give 0, and so does overflow.
std::int64_t int_from_text(std::string_view text) {
    text = trim_white_space(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
    }
    // Accumulate as a negative number so that the minimum value fits.
    std::int64_t value = 0;
    for (char c : text) {
        const int digit = c - '0';
        // The check stops value * 10 - digit from falling below INT64_MIN; a number one past the
        // limit returns 0 instead of wrapping.
        if (value < (INT64_MIN + digit) / 10) return 0;
        value = value * 10 - digit;
    }
    if (!negative) {
        // "9223372036854775808" without a minus sign reaches INT64_MIN, which has no positive
        // counterpart, so it gives 0; with the minus sign it is returned as INT64_MIN.
        if (value == INT64_MIN) return 0;
        value = -value;
    }
    return value;
}

}  // namespace

std::int64_t json_as_int(const JsonValue& value) {
    switch (value.kind()) {
        case JsonKind::Null: return 0;
        case JsonKind::Bool: return value.as_bool() ? 1 : 0;
        case JsonKind::Int: return value.as_int();
        case JsonKind::Float: {
            const double d = value.as_float();
            if (std::isnan(d)) return 0;
            // 2^63 is exact as a double, so anything at or above it saturates to INT64_MAX,
            // infinity included: 1e19 gives INT64_MAX, while -2.9 truncates to -2.
            if (d >= 9223372036854775808.0) return INT64_MAX;
            if (d <= -9223372036854775808.0) return INT64_MIN;
            return static_cast<std::int64_t>(d);  // truncates toward zero
        }
        // " 42 " gives 42, while text that is not a plain decimal integer gives 0.
        case JsonKind::String: return int_from_text(value.as_string());
        case JsonKind::BigInt:
        case JsonKind::Array:
        case JsonKind::Object: return 0;
    }
    return 0;
}

// A null pointer is treated like a missing member and gives 0.
std::int64_t json_as_int(const JsonValue* value) { return value == nullptr ? 0 : json_as_int(*value); }

// ---------------------------------------------------------------------------
// Builders.

JsonValue json_string(std::string_view text) { return JsonValue(std::string(text)); }
// This forwards to json_string and has the same result.
JsonValue make_json_string(std::string_view text) { return json_string(text); }

// nullopt gives a default-constructed JsonValue, and any text gives a string value.
JsonValue json_string_or_null(std::optional<std::string_view> text) {
    return text.has_value() ? json_string(*text) : JsonValue();
}

// Each integer becomes one Int element, in the same order.
JsonArray json_int_values(const std::vector<std::int64_t>& values) {
    JsonArray items;
    items.reserve(values.size());
    for (std::int64_t v : values) items.emplace_back(v);
    return items;
}

// Items that are not strings are skipped; strings must match byte for byte.
bool json_array_contains_str(const JsonArray& items, std::string_view text) {
    for (const JsonValue& item : items) {
        const std::string* s = item.if_string();
        if (s != nullptr && *s == text) return true;
    }
    return false;
}

// The views refer to strings held inside items, so they must not outlive items or any change to
// it.
std::vector<std::string_view> json_string_items_ref(const JsonArray& items) {
    std::vector<std::string_view> texts;
    for (const JsonValue& item : items) {
        if (const std::string* s = item.if_string()) texts.emplace_back(*s);
    }
    return texts;
}

// These are copies, so they stay valid after items changes or goes away.
std::vector<std::string> json_string_items(const JsonArray& items) {
    std::vector<std::string> texts;
    for (const JsonValue& item : items) {
        if (const std::string* s = item.if_string()) texts.push_back(*s);
    }
    return texts;
}

}  // namespace quorvanel
