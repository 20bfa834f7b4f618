// Numbers read out of JSON the way Python's float() and a set of int() values
// read them, for state files and service answers that hold times, counts and
// decision numbers in whatever shape older clients or the service wrote them.
//
// Neither reading ever fails: what cannot be read counts as nothing (0.0, or
// no member of the set), so that one damaged value never makes a whole file
// unusable.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/pyjson.hpp"

namespace quorvanel {

// Python's float() of a text: surrounding Python white space ignored, an
// optional sign, then "inf", "infinity" or "nan" in any letter case, or a
// decimal number with an optional fraction and exponent whose digits may be
// grouped by single underscores ("1_000.5e1_0"). Too large a number is an
// infinity and too small a zero, as in Python. None for anything else.
std::optional<double> parse_py_float(std::string_view text);

// Python's float() of a JSON value, with 0.0 for what it cannot read: a
// boolean 1.0 or 0.0, an integer its value, a float itself, a string by
// parse_py_float (0.0 when it does not parse); absent, null, an integer too
// large for 64 bits, an array or an object 0.0.
double json_as_float(const JsonValue* value);
double json_as_float(const JsonValue& value);

// The integers an array holds, ascending and without repeats: integer items
// as themselves, booleans as 0 and 1; every other item (floats, strings,
// integers too large for 64 bits) is ignored. Absent or not an array: empty.
std::vector<std::int64_t> json_int_set(const JsonValue* value);
std::vector<std::int64_t> json_int_set(const JsonValue& value);

}  // namespace quorvanel
