// Unicode character properties that Python's str methods rely on and the C++
// standard library does not provide. The data comes from Python 3's
// unicodedata through scripts/gen_unicode_tables.py, so that texts are split,
// trimmed and lower-cased here exactly as the Python tools around the service
// do it. All functions take one code point; anything outside U+0000..U+10FFFF
// has none of the properties and lower-cases to itself.
#pragma once

#include <cstddef>

namespace quorvanel {

// The Unicode version of the generated tables, for example "14.0.0".
const char* unicode_tables_version();

// The White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_white_space(char32_t cp);

// Python's str.isspace(): White_Space plus U+001C..U+001F. This is the set
// that str.strip() and str.split() without arguments use.
bool is_py_space(char32_t cp);

// Python's str.isalnum() for one character: a letter (Lu, Ll, Lt, Lm, Lo) or
// a character with a numeric value (decimal, digit or numeric).
bool is_py_alnum(char32_t cp);

// A line boundary of Python's str.splitlines(): U+000A..U+000D, U+001C..U+001E,
// U+0085, U+2028, U+2029 (a carriage return followed by a line feed is one
// boundary; the text helpers handle that pair).
bool is_line_boundary(char32_t cp);

// The two properties of the final-sigma rule of str.lower(). `is_cased` is only
// meaningful for characters that are not case-ignorable, which is the only
// place the rule asks for it.
bool is_cased(char32_t cp);
bool is_case_ignorable(char32_t cp);

// The full lower-case mapping of one character, without the final-sigma
// context (U+03A3 gives U+03C3 here). Writes up to kMaxLowerLength code points
// to `out` and returns how many; U+0130 gives two ("i" and U+0307).
inline constexpr std::size_t kMaxLowerLength = 3;
std::size_t lower_full(char32_t cp, char32_t out[kMaxLowerLength]);

}  // namespace quorvanel
