// Text helpers that behave like Python's str methods on UTF-8 text.
//
// Lengths and limits count characters (Unicode scalar values), never bytes, and
// no operation splits a character. Bytes that are not valid UTF-8 count as one
// character per maximal ill-formed subsequence (as Python's "replace" error
// handler counts them) and are copied through unchanged where text is copied.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel {

// The mark that ends every shortened text: a space and U+2026.
inline constexpr std::string_view kEllipsisSuffix = " \xE2\x80\xA6";

// ---- UTF-8 ------------------------------------------------------------------

// One decoded character: its code point (U+FFFD for an ill-formed sequence),
// the number of bytes it takes, and whether the bytes were well formed.
struct Utf8Char {
    char32_t code_point;
    std::size_t length;
    bool valid;
};

// Decodes the character that starts at byte `pos` (pos < text.size()).
Utf8Char utf8_char_at(std::string_view text, std::size_t pos);

// The text as code points, ill-formed sequences replaced by U+FFFD.
std::u32string utf8_decode(std::string_view text);
// Like utf8_decode, but stops after `limit` code points; `complete` tells
// whether the whole text was decoded.
std::u32string utf8_decode_prefix(std::string_view text, std::size_t limit, bool& complete);

void utf8_append(std::string& out, char32_t cp);
std::string utf8_encode(std::u32string_view text);

// The text with ill-formed sequences replaced by U+FFFD (Python's
// bytes.decode("utf-8", "replace")).
std::string utf8_lossy(std::string_view bytes);

// True when the text is well-formed UTF-8 (no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Number of characters of the text.
std::size_t char_count(std::string_view text);

// ---- The operations of the client's messages --------------------------------

// The first n characters; the whole text when it has n characters or fewer.
std::string str_prefix_chars(std::string_view text, std::size_t n);

// Python white space removed at both ends; longer than n characters: the first
// n characters followed by " …".
std::string trim_to_chars(std::string_view text, std::size_t n);

// Runs of Unicode white space become one space, none at either end; longer
// than 200 characters: the first 200 without trailing white space, then " …".
std::string squash_whitespace(std::string_view text);

// Python's str.ljust(width) with spaces: the width counts characters.
std::string pad_right(std::string_view text, std::size_t width);

// ---- White space ------------------------------------------------------------

// Unicode White_Space removed at both ends.
std::string trim_unicode_whitespace(std::string_view text);
// Python's str.strip() (Python white space, U+001C..U+001F included).
std::string py_strip(std::string_view text);
std::string py_lstrip(std::string_view text);
std::string py_rstrip(std::string_view text);

// Words between runs of Unicode White_Space; empty words are never produced.
std::vector<std::string> split_unicode_whitespace(std::string_view text);
// Python's str.split() without arguments (Python white space).
std::vector<std::string> py_split_whitespace(std::string_view text);
// Python's separator.join(texts).
std::string py_join(std::string_view separator, const std::vector<std::string>& texts);

// True when the text is empty or holds only Unicode White_Space.
bool is_blank_unicode(std::string_view text);

// ---- Lines ------------------------------------------------------------------

enum class LineEnds { Drop, Keep };

// Python's str.splitlines(): splits at "\r\n" and at every line boundary of
// is_line_boundary; a final boundary does not start an empty line, and the
// empty text gives no lines.
std::vector<std::string> py_splitlines(std::string_view text, LineEnds ends = LineEnds::Drop);

// Lines split at "\n" only, a "\r" right before it dropped with it (JSON-lines
// files, message texts); a final "\n" starts no further line, and the empty
// text has none. The views point into `text`.
std::vector<std::string_view> split_lf_lines(std::string_view text);

// ---- Case -------------------------------------------------------------------

// Python's str.lower(): the full Unicode lower-case mapping, with U+0130 giving
// "i" and U+0307, and a capital sigma at the end of a word giving U+03C2.
std::string py_lower(std::string_view text);

// ASCII-only case operations (other bytes are left as they are).
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix);
// The text between curly double quotes (U+201C, U+201D), as messages name things.
std::string curly_quoted(std::string_view text);
// The value of one hexadecimal digit of either case, or -1 for any other byte.
int hex_digit_value(char c);
// "0" to "9"; with is_hex_digit also "a" to "f" and "A" to "F". No other
// byte, and no byte of a longer UTF-8 sequence, is a digit.
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace quorvanel
