/*
 * Reads numbers from text the way Python's float() does, and turns JSON values into a double or a
 * sorted integer set. parse_py_float strips white space and tries the special words first.
 * Otherwise split_decimal breaks the text into a sign and the integer, fraction and exponent
 * digits, with underscores dropped. These are rebuilt into a plain unsigned text for
 * std::from_chars, and when that reports out of range, beyond_range chooses between an infinity
 * and a zero. json_as_float dispatches on the value's kind with 0.0 as the fallback, and
 * json_int_set collects integers and booleans, then sorts them and drops repeats.
 */
#include "base/json_numbers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "base/pystr.hpp"

namespace quorvanel {

namespace {


// Reads digits at `pos` that may be grouped by single underscores between
// two digits, appending the digits alone to `out`. False when no digit
// starts there or an underscore is not followed by a digit.
bool read_digit_part(std::string_view text, std::size_t& pos, std::string& out) {
    // The part must start with a digit, so a leading underscore fails.
    if (pos >= text.size() || !is_ascii_digit(text[pos])) return false;
    out.push_back(text[pos++]);
    while (pos < text.size()) {
        if (is_ascii_digit(text[pos])) {
            out.push_back(text[pos++]);
        } else if (text[pos] == '_' && pos + 1 < text.size() && is_ascii_digit(text[pos + 1])) {
            out.push_back(text[pos + 1]);
            pos += 2;
        } else {
            break;
        }
    }
    return true;
}

// The sign, the digits before and after the point and the exponent of a
// decimal number, underscores removed.
struct DecimalParts {
    bool negative = false;
    std::string integer;
    std::string fraction;
    std::string exponent;  // with its sign, when any
};

std::optional<DecimalParts> split_decimal(std::string_view text) {
    DecimalParts parts;
    std::size_t pos = 0;
    // The sign is only recorded and never copied into the digits; it is applied at the end.
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) parts.negative = text[pos++] == '-';
    const bool has_integer = read_digit_part(text, pos, parts.integer);
    bool has_fraction = false;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        has_fraction = read_digit_part(text, pos, parts.fraction);
    }
    // Either side of the point may be empty but not both: "5." and ".5" pass, while "." and ""
    // fail.
    if (!has_integer && !has_fraction) return std::nullopt;
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        // The exponent keeps its sign, so "1e-5" stores "-5".
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) parts.exponent.push_back(text[pos++]);
        // An exponent marker needs digits after it: "1e" and "1e+" are refused.
        if (!read_digit_part(text, pos, parts.exponent)) return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;
    return parts;
}

// The value of a number the conversion could not hold: an infinity when its
// first significant digit lies above the units, else a zero.
double beyond_range(const DecimalParts& parts) {
    // The count of integer digits from the first non-zero one: "00123" gives 3, and "000" gives 0.
    const std::size_t integer_digits = parts.integer.find_first_not_of('0') == std::string::npos
                                           ? 0
                                           : parts.integer.size() - parts.integer.find_first_not_of('0');
    long long magnitude = static_cast<long long>(integer_digits);
    if (integer_digits == 0) {
        const std::size_t first = parts.fraction.find_first_not_of('0');
        if (first == std::string::npos) return parts.negative ? -0.0 : 0.0;
        // With no significant integer digit, the position is minus the number of leading fraction
        // zeros: ".001" gives -2.
        magnitude = -static_cast<long long>(first);
    }
    long long exponent = 0;
    std::string_view digits = parts.exponent;
    const bool exponent_negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    for (char c : digits) {
        // The exponent is capped at one billion, so a very long exponent cannot overflow the long
        // long.
        exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
    }
    magnitude += exponent_negative ? -exponent : exponent;
    // For example "1e400" gives 1 + 400 = 401 and so an infinity, while "1e-400" gives 1 - 400 =
    // -399 and so a zero.
    const double value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return parts.negative ? -value : value;
}

std::optional<double> special_value(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Lower-casing accepts "INF", "Infinity" and "NaN"; a sign is also accepted before "nan".
    const std::string word = ascii_lower(text);
    double value;
    if (word == "inf" || word == "infinity") {
        value = std::numeric_limits<double>::infinity();
    } else if (word == "nan") {
        value = std::numeric_limits<double>::quiet_NaN();
    } else {
        return std::nullopt;
    }
    return negative ? -value : value;
}

}  // namespace

std::optional<double> parse_py_float(std::string_view text) {
    const std::string trimmed = py_strip(text);
    // The special words are tried before the decimal form, which would refuse them.
    if (auto special = special_value(trimmed)) return special;
    auto parts = split_decimal(trimmed);
    if (!parts) return std::nullopt;
    // The rebuilt text has no sign and no underscores, because std::from_chars does not accept a
    // leading "+"; a missing integer part becomes "0", so ".5" is read as "0.5".
    std::string plain = parts->integer.empty() ? "0" : parts->integer;
    if (!parts->fraction.empty()) plain += "." + parts->fraction;
    if (!parts->exponent.empty()) plain += "e" + parts->exponent;
    double value = 0.0;
    const auto [end, error] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
    // On overflow or underflow from_chars gives no usable value, so the digits are judged instead.
    if (error == std::errc::result_out_of_range) return beyond_range(*parts);
    if (error != std::errc() || end != plain.data() + plain.size()) return std::nullopt;
    // Applying the sign last keeps "-0" as negative zero.
    return parts->negative ? -value : value;
}

double json_as_float(const JsonValue& value) {
    switch (value.kind()) {
        case JsonKind::Bool: return value.as_bool() ? 1.0 : 0.0;
        case JsonKind::Int: return static_cast<double>(value.as_int());
        case JsonKind::Float: return value.as_float();
        // A string that does not parse counts as 0.0, not as an error.
        case JsonKind::String: return parse_py_float(value.as_string()).value_or(0.0);
        case JsonKind::Null:
        case JsonKind::BigInt:
        case JsonKind::Array:
        case JsonKind::Object: return 0.0;
    }
    // This is reached only for a kind value outside the listed enumerators.
    return 0.0;
}

double json_as_float(const JsonValue* value) { return value == nullptr ? 0.0 : json_as_float(*value); }

std::vector<std::int64_t> json_int_set(const JsonValue& value) {
    std::vector<std::int64_t> numbers;
    // A value that is not an array gives the empty set.
    const JsonArray* items = value.if_array();
    if (items == nullptr) return numbers;
    for (const JsonValue& item : *items) {
        if (const std::int64_t* number = item.if_int()) {
            numbers.push_back(*number);
        } else if (const bool* flag = item.if_bool()) {
            numbers.push_back(*flag ? 1 : 0);
        }
    }
    // Sorting and then unique give ascending order without repeats: [3, true, 1, "x"] gives [1,
    // 3].
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return numbers;
}

std::vector<std::int64_t> json_int_set(const JsonValue* value) {
    return value == nullptr ? std::vector<std::int64_t>() : json_int_set(*value);
}

}  // namespace quorvanel
