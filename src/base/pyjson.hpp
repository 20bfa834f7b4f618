// JSON values that behave like the ones Python's json module reads and writes.
//
// Everything the client stores, sends or reads (state files, request and answer
// bodies, hook events, agent settings, transcript lines) passes through these
// types, and whatever the client writes must come out byte for byte as Python's
// json.dumps would write it. Hence:
//   * objects keep the order in which keys were first inserted (a Python dict),
//     with a hash index for keyed access;
//   * integers that do not fit in 64 bits are kept as their literal digits and
//     written back unchanged;
//   * NaN and the infinities are ordinary floats ("NaN", "Infinity");
//   * equality and truthiness follow Python (1 == 1.0 == True, NaN != NaN,
//     an empty container is false).
//
// The parser (json_loads) and the writers (json_dumps, the Python text forms
// json_py_repr / json_py_str / py_float_repr / format_fixed_decimals) do not
// depend on the locale and give the same bytes on every platform.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace quorvanel {

class JsonValue;
struct JsonEntry;

// The kinds of a JsonValue, in the order of its payload alternatives.
enum class JsonKind : std::uint8_t {
    Null,    // JSON null, Python None
    Bool,
    Int,     // every integer literal that fits in a signed 64-bit integer
    BigInt,  // any other integer literal, kept as its exact text ("-" and digits)
    Float,   // any double, NaN, the infinities and -0.0 included
    String,  // UTF-8 text; never holds a lone surrogate
    Array,
    Object,
};

// Payload of a BigInt: the literal's characters, an optional "-" and digits.
// Never converted to a number; compared and written back verbatim.
struct JsonBigInt {
    std::string digits;
};

using JsonArray = std::vector<JsonValue>;

// An insertion-ordered map from UTF-8 keys to values (a Python dict).
//
// Entries are kept in the order in which each key was first inserted; a key
// inserted again keeps its place and takes the new value. Every traversal walks
// the entry list, so output order never depends on hashing. Keyed access goes
// through a hash index (built once the object is larger than a handful of
// entries; below that a scan of the keys is cheaper than hashing).
//
// Change an object through the json_object_* functions below; values may also
// be changed in place through value_at() or json_object_get_mut().
class JsonObject {
public:
    // Defined below, once JsonEntry is complete.
    JsonObject();
    JsonObject(const JsonObject&);
    JsonObject(JsonObject&&) noexcept;
    JsonObject& operator=(const JsonObject&);
    JsonObject& operator=(JsonObject&&) noexcept;
    ~JsonObject();

    std::size_t size() const;
    bool empty() const;

    // The entries in insertion order. Keys are unique.
    const std::vector<JsonEntry>& entries() const { return entries_; }
    std::vector<JsonEntry>::const_iterator begin() const;
    std::vector<JsonEntry>::const_iterator end() const;

    // Entry i in insertion order (i < size()).
    const JsonEntry& entry_at(std::size_t i) const;
    JsonValue& value_at(std::size_t i);

    // Reserves room for n entries (the parser and builders know sizes ahead).
    void reserve(std::size_t n);

private:
    friend struct JsonObjectAccess;

    std::vector<JsonEntry> entries_;
    // Open-addressing hash index over entries_: each slot holds the upper 32
    // bits of the key's hash and the entry position + 1 (0 marks an empty slot).
    // Empty while the object is small.
    std::vector<std::uint64_t> slots_;
};

// One JSON value of exactly one kind. Copying copies deeply; no two values
// share storage.
class JsonValue {
public:
    using Payload = std::variant<std::monostate, bool, std::int64_t, JsonBigInt, double, std::string,
                                 JsonArray, JsonObject>;

    JsonValue() = default;  // Null
    JsonValue(std::nullptr_t) {}
    JsonValue(bool b) : payload_(b) {}
    // Any integer type; an unsigned value above the signed 64-bit maximum
    // becomes a BigInt (Python has no integer limit).
    template <typename I>
        requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char> &&
                 !std::is_same_v<I, char8_t> && !std::is_same_v<I, char16_t> &&
                 !std::is_same_v<I, char32_t> && !std::is_same_v<I, wchar_t>)
    JsonValue(I i) {
        if constexpr (std::is_unsigned_v<I>) {
            if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(INT64_MAX)) {
                payload_ = JsonBigInt{std::to_string(static_cast<unsigned long long>(i))};
                return;
            }
        }
        payload_ = static_cast<std::int64_t>(i);
    }
    JsonValue(double d) : payload_(d) {}
    JsonValue(JsonBigInt b) : payload_(std::move(b)) {}
    JsonValue(std::string s) : payload_(std::move(s)) {}
    JsonValue(std::string_view s) : payload_(std::string(s)) {}
    JsonValue(const char* s) : payload_(std::string(s)) {}
    JsonValue(JsonArray a) : payload_(std::move(a)) {}
    JsonValue(JsonObject o) : payload_(std::move(o)) {}

    // A BigInt holding exactly the given literal text ("-"? digits).
    static JsonValue big_int(std::string digits) { return JsonValue(JsonBigInt{std::move(digits)}); }

    JsonKind kind() const { return static_cast<JsonKind>(payload_.index()); }
    bool is_null() const { return kind() == JsonKind::Null; }
    bool is_bool() const { return kind() == JsonKind::Bool; }
    bool is_int() const { return kind() == JsonKind::Int; }
    bool is_big_int() const { return kind() == JsonKind::BigInt; }
    bool is_float() const { return kind() == JsonKind::Float; }
    bool is_string() const { return kind() == JsonKind::String; }
    bool is_array() const { return kind() == JsonKind::Array; }
    bool is_object() const { return kind() == JsonKind::Object; }

    // Checked access: nullptr when the value is of another kind.
    const bool* if_bool() const { return std::get_if<bool>(&payload_); }
    const std::int64_t* if_int() const { return std::get_if<std::int64_t>(&payload_); }
    const double* if_float() const { return std::get_if<double>(&payload_); }
    const std::string* if_big_int() const {
        const JsonBigInt* b = std::get_if<JsonBigInt>(&payload_);
        return b ? &b->digits : nullptr;
    }
    const std::string* if_string() const { return std::get_if<std::string>(&payload_); }
    std::string* if_string() { return std::get_if<std::string>(&payload_); }
    const JsonArray* if_array() const { return std::get_if<JsonArray>(&payload_); }
    JsonArray* if_array() { return std::get_if<JsonArray>(&payload_); }
    const JsonObject* if_object() const { return std::get_if<JsonObject>(&payload_); }
    JsonObject* if_object() { return std::get_if<JsonObject>(&payload_); }

    // Unchecked access: the value must be of that kind.
    bool as_bool() const { return std::get<bool>(payload_); }
    std::int64_t as_int() const { return std::get<std::int64_t>(payload_); }
    double as_float() const { return std::get<double>(payload_); }
    const std::string& big_int_text() const { return std::get<JsonBigInt>(payload_).digits; }
    const std::string& as_string() const { return std::get<std::string>(payload_); }
    std::string& as_string() { return std::get<std::string>(payload_); }
    const JsonArray& as_array() const { return std::get<JsonArray>(payload_); }
    JsonArray& as_array() { return std::get<JsonArray>(payload_); }
    const JsonObject& as_object() const { return std::get<JsonObject>(payload_); }
    JsonObject& as_object() { return std::get<JsonObject>(payload_); }

    const Payload& payload() const { return payload_; }

private:
    friend struct JsonValueAccess;

    Payload payload_;
};

struct JsonEntry {
    JsonEntry() = default;
    JsonEntry(std::string k, JsonValue v) : key(std::move(k)), value(std::move(v)) {}

    std::string key;
    JsonValue value;
};

inline JsonObject::JsonObject() = default;
inline JsonObject::JsonObject(const JsonObject&) = default;
inline JsonObject::JsonObject(JsonObject&&) noexcept = default;
inline JsonObject& JsonObject::operator=(const JsonObject&) = default;
inline JsonObject& JsonObject::operator=(JsonObject&&) noexcept = default;
inline JsonObject::~JsonObject() = default;
inline std::size_t JsonObject::size() const { return entries_.size(); }
inline bool JsonObject::empty() const { return entries_.empty(); }
inline std::vector<JsonEntry>::const_iterator JsonObject::begin() const { return entries_.begin(); }
inline std::vector<JsonEntry>::const_iterator JsonObject::end() const { return entries_.end(); }
inline const JsonEntry& JsonObject::entry_at(std::size_t i) const { return entries_[i]; }
inline JsonValue& JsonObject::value_at(std::size_t i) { return entries_[i].value; }

// ---------------------------------------------------------------------------
// Ordered object operations. Keys are UTF-8 text compared byte for byte.
// "Optional reference" results are pointers: nullptr when absent.

JsonObject new_json_object();

// Inserts the pairs in order with json_object_insert: a key given twice keeps
// the position of its first occurrence and the value of its last.
JsonObject json_object_from_entries(std::vector<std::pair<std::string, JsonValue>> entries);

const JsonValue* json_object_get(const JsonObject& object, std::string_view key);
JsonValue* json_object_get_mut(JsonObject& object, std::string_view key);

// A present key keeps its position and takes the new value; a new key is
// appended at the end.
void json_object_insert(JsonObject& object, std::string_view key, JsonValue value);
void json_object_insert_owned(JsonObject& object, std::string&& key, JsonValue value);

// Python's dict.setdefault: the present value (the default is dropped), or the
// default appended at the end.
JsonValue& json_object_setdefault(JsonObject& object, std::string_view key, JsonValue default_value);

// Removes the entry and gives its value; later entries move up one place.
// Linear in the number of entries.
std::optional<JsonValue> json_object_remove(JsonObject& object, std::string_view key);

// True when `other` holds as many entries as `entries` and every key of
// `entries` is present in `other` with an equal value (json_values_equal).
bool json_object_entries_equal(const std::vector<JsonEntry>& entries, const JsonObject& other);

// ---------------------------------------------------------------------------
// Value operations.

// Python's == on the corresponding values, except that numbers (Bool, Int,
// Float) compare as doubles: true == 1 == 1.0, 0 == -0.0, NaN equals nothing,
// and two Ints that round to the same double are equal. A BigInt equals only a
// BigInt with identical text. Arrays compare in order, objects ignore order.
bool json_values_equal(const JsonValue& a, const JsonValue& b);

// Python's bool(): null, false, 0, 0.0, -0.0, "", [] and {} are false; NaN and
// every BigInt are true.
bool json_truthy(const JsonValue& value);

// The value when present and truthy, else nullptr.
const JsonValue* json_truthy_or_none(const JsonValue* value);

// Python's `obj.get(key) or None`: nullptr unless `value` is an object whose
// key holds a truthy value.
const JsonValue* json_get_truthy(const JsonValue& value, std::string_view key);

// The text of `key` when `value` is an object whose key holds a non-empty
// String; none otherwise.
std::optional<std::string> json_get_truthy_str(const JsonValue& value, std::string_view key);

// Python int()-like coercion that never fails: absent/null 0; Bool 0 or 1;
// Int itself; Float truncated toward zero (NaN 0, saturating at the 64-bit
// limits); String trimmed of Unicode white space then an optional sign and
// ASCII digits that fit in 64 bits, else 0; BigInt, Array and Object 0.
std::int64_t json_as_int(const JsonValue* value);
std::int64_t json_as_int(const JsonValue& value);

// Small builders.
JsonValue json_string(std::string_view text);
JsonValue make_json_string(std::string_view text);
JsonValue json_string_or_null(std::optional<std::string_view> text);
JsonArray json_int_values(const std::vector<std::int64_t>& values);
bool json_array_contains_str(const JsonArray& items, std::string_view text);
// The texts of the String items, in order; other items are skipped.
std::vector<std::string_view> json_string_items_ref(const JsonArray& items);
std::vector<std::string> json_string_items(const JsonArray& items);

// ---------------------------------------------------------------------------
// Parser.

// Parses a complete UTF-8 JSON text as Python's json.loads does with default
// settings (NaN, Infinity and -Infinity accepted; raw control characters in
// strings refused; a repeated key keeps its first place and its last value).
// The error text is Python's message followed by " at <byte offset>", e.g.
// "Expecting ',' delimiter at 3"; trailing content is just "Extra data".
// Differences from Python: offsets count bytes, nesting deeper than 900
// containers fails with "Too deeply nested", "Unterminated string" is placed
// at the end of the text, "Invalid \escape" just after the escape letter, and a
// lone UTF-16 surrogate escape reads as U+FFFD.
// Bytes of the text are taken as they are: the caller hands over UTF-8.
Expected<JsonValue, std::string> json_loads(std::string_view text);

// Deepest container nesting json_loads accepts.
inline constexpr int kJsonMaxDepth = 900;

// ---------------------------------------------------------------------------
// Serializer (Python's json.dumps with its default separators).

// Appends the JSON text of `value` to `out`.
//   ensure_ascii: every character above 0x7E is written as \uXXXX (surrogate
//                 pairs above U+FFFF), as Python's default;
//   indent:       2-space indentation at `level` (Python's indent=2: items
//                 separated by "," and a line feed), else the compact shape
//                 with ", " and ": " separators.
// State files: ensure_ascii off, indent on. Request bodies: ensure_ascii on,
// indent off. A digest's input for the model: ensure_ascii off, indent off.
void json_dumps(std::string& out, const JsonValue& value, bool ensure_ascii, bool indent, int level = 0);

// json_dumps into a new text.
std::string json_dumps_to_string(const JsonValue& value, bool ensure_ascii, bool indent);

// The shape for messages: ensure_ascii off, compact.
std::string json_dumps_compact(const JsonValue& value);

// Appends `text` as a JSON string literal, quotes included. With ensure_ascii
// on, a byte that does not belong to valid UTF-8 is written as \ufffd.
void json_escape_string(std::string& out, std::string_view text, bool ensure_ascii);

// Python's float repr (shortest round-trip digits), in JSON spelling for the
// specials: "NaN", "Infinity", "-Infinity".
std::string py_float_repr_json(double value);
// Python's repr(float): "nan", "inf", "-inf" for the specials.
std::string py_float_repr(double value);

// Python's repr() of the corresponding Python value ({'a': [True, None, 1.5]}).
// Unlike Python, non-ASCII characters in strings are never escaped.
std::string json_py_repr(const JsonValue& value);
// Python's str(): a String unchanged, Null "None", anything else json_py_repr.
std::string json_py_str(const JsonValue& value);
// As json_py_str; an absent value gives "None".
std::string json_py_str_opt(const JsonValue* value);

// The text of a value for a message or prompt: none for absent or Null;
// "True"/"False"; Int in decimal; Float by py_float_repr; String and BigInt
// their text; Array and Object as compact JSON.
std::optional<std::string> json_value_text(const JsonValue* value);

// Python's "%.<decimals>f" % value: exact decimal value rounded half to even
// ("nan", "inf", "-inf"; the sign of -0.0 kept).
std::string format_fixed_decimals(double value, int decimals);

}  // namespace quorvanel
