/*
 * Provides UTF-8 text operations that follow Python's string methods: decoding with replacement,
 * character counts, stripping and splitting on two white-space sets, line splitting, lowercasing
 * and ASCII case tests. Everything is built on utf8_char_at, which reads one character at a byte
 * offset and reports its code point, byte length and validity. Ill-formed bytes are read as one
 * replacement character per maximal ill-formed run, and no predicate ever matches them, so they
 * stay part of words and lines. The truncating helpers find a cut with byte_offset_of_char, so
 * they never split a character, and they mark a cut with kEllipsisSuffix.
 */
#include "base/pystr.hpp"

#include "base/unicode_tables.hpp"

namespace quorvanel {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
// The number of characters squash_whitespace keeps before it cuts and appends the suffix.
constexpr std::size_t kSquashLimit = 200;

// Byte offset just past the first n characters (the text's size when shorter).
std::size_t byte_offset_of_char(std::string_view text, std::size_t n) {
    // Example: for "añb" and n = 2, 'a' adds 1 and 'ñ' adds 2, so the offset is 3.
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < text.size(); ++i) {
        pos += utf8_char_at(text, pos).length;
    }
    return pos;
}

template <typename Pred>
std::size_t skip_leading(std::string_view text, Pred pred) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Utf8Char c = utf8_char_at(text, pos);
        // An ill-formed byte stops the skip, since it is never white space.
        if (!c.valid || !pred(c.code_point)) break;
        pos += c.length;
    }
    return pos;
}

// Byte offset just past the last character that does not satisfy pred.
template <typename Pred>
std::size_t end_without_trailing(std::string_view text, Pred pred) {
    // end moves past every character that fails pred, ill-formed ones included, so for "ab  " it
    // ends at 2 and for all-space text at 0.
    std::size_t end = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Utf8Char c = utf8_char_at(text, pos);
        pos += c.length;
        if (!c.valid || !pred(c.code_point)) end = pos;
    }
    return end;
}

template <typename Pred>
std::string strip_with(std::string_view text, Pred pred) {
    const std::size_t begin = skip_leading(text, pred);
    const std::string_view rest = text.substr(begin);
    // The end offset is measured inside rest, not inside text.
    return std::string(rest.substr(0, end_without_trailing(rest, pred)));
}

template <typename Pred>
std::vector<std::string> split_with(std::string_view text, Pred pred) {
    std::vector<std::string> words;
    std::size_t pos = 0;
    // npos means the scan is between words.
    std::size_t word_start = std::string_view::npos;
    while (pos < text.size()) {
        const Utf8Char c = utf8_char_at(text, pos);
        const bool space = c.valid && pred(c.code_point);
        if (space && word_start != std::string_view::npos) {
            words.emplace_back(text.substr(word_start, pos - word_start));
            word_start = std::string_view::npos;
        } else if (!space && word_start == std::string_view::npos) {
            word_start = pos;
        }
        pos += c.length;
    }
    // A last word that runs to the end of the text has no space after it to close it.
    if (word_start != std::string_view::npos) words.emplace_back(text.substr(word_start));
    return words;
}

// Only bytes 'A' to 'Z' change, so the bytes of multi-byte characters pass through untouched.
char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper_char(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

// ---- UTF-8 ------------------------------------------------------------------

Utf8Char utf8_char_at(std::string_view text, std::size_t pos) {
    // Precondition: pos < text.size(); the lead byte is read without a check.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t need;
    char32_t cp;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // C0, C1 and F5 to FF, and stray continuation bytes, all fall to the final else as one invalid
    // byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;  // no overlong forms
        if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07;
        // Raising the lower bound shuts out overlong four-byte forms.
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {kReplacement, 1, false};
    }
    // A truncated or broken sequence is one maximal ill-formed subsequence: the
    // lead byte and the continuation bytes that were still acceptable.
    std::size_t len = 1;
    for (std::size_t i = 0; i < need; ++i) {
        // A sequence cut off by the end is returned with the bytes read so far: "\xE2\x82" at the
        // end of the text gives one invalid character of length 2.
        if (pos + len >= text.size()) return {kReplacement, len, false};
        const unsigned char b = byte(pos + len);
        // Only the first continuation byte has a narrowed range; the rest take 80 to BF.
        const unsigned char min = (i == 0) ? lo : 0x80;
        const unsigned char max = (i == 0) ? hi : 0xBF;
        // The rejected byte is not consumed, so the next read starts at it: "\xE0\x80" gives two
        // invalid characters, each of length 1.
        if (b < min || b > max) return {kReplacement, len, false};
        cp = (cp << 6) | (b & 0x3F);
        ++len;
    }
    return {cp, len, true};
}

std::u32string utf8_decode(std::string_view text) {
    bool complete = true;
    // With the limit set to the byte count the loop never stops early, since each character takes
    // at least one byte.
    return utf8_decode_prefix(text, text.size(), complete);
}

std::u32string utf8_decode_prefix(std::string_view text, std::size_t limit, bool& complete) {
    std::u32string out;
    std::size_t pos = 0;
    // limit counts code points, not bytes; complete tells whether every byte was consumed.
    while (pos < text.size() && out.size() < limit) {
        const Utf8Char c = utf8_char_at(text, pos);
        out.push_back(c.code_point);
        pos += c.length;
    }
    complete = pos >= text.size();
    return out;
}

void utf8_append(std::string& out, char32_t cp) {
    // Surrogates and values above U+10FFFF become U+FFFD, so the output is always well formed.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string utf8_encode(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : text) utf8_append(out, cp);
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const Utf8Char c = utf8_char_at(bytes, pos);
        // Valid sequences are copied byte for byte; each ill-formed run becomes a single U+FFFD.
        if (c.valid) {
            out.append(bytes.substr(pos, c.length));
        } else {
            utf8_append(out, kReplacement);
        }
        pos += c.length;
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Utf8Char c = utf8_char_at(text, pos);
        if (!c.valid) return false;
        pos += c.length;
    }
    return true;
}

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Fast path for ASCII and well-formed text; ill-formed bytes go through
        // the decoder so that they count as Python counts them.
        const unsigned char b = static_cast<unsigned char>(text[pos]);
        if (b < 0x80) {
            ++pos;
        } else {
            pos += utf8_char_at(text, pos).length;
        }
        // Each step adds one, whether it moved one byte or a whole ill-formed run.
        ++count;
    }
    return count;
}

// ---- The operations of the client's messages --------------------------------

std::string str_prefix_chars(std::string_view text, std::size_t n) {
    // An n beyond the character count gives the whole text.
    return std::string(text.substr(0, byte_offset_of_char(text, n)));
}

std::string trim_to_chars(std::string_view text, std::size_t n) {
    // The text is stripped before the cut: "  abcdef " with n = 3 gives "abc" plus the suffix,
    // while a stripped text of exactly n characters comes back with no suffix.
    std::string trimmed = py_strip(text);
    const std::size_t cut = byte_offset_of_char(trimmed, n);
    if (cut >= trimmed.size()) return trimmed;
    trimmed.resize(cut);
    trimmed.append(kEllipsisSuffix);
    return trimmed;
}

std::string squash_whitespace(std::string_view text) {
    std::string joined;
    joined.reserve(text.size());
    // Runs of white space become one space, and leading and trailing white space is dropped.
    for (const std::string& word : split_unicode_whitespace(text)) {
        if (!joined.empty()) joined.push_back(' ');
        joined.append(word);
    }
    const std::size_t cut = byte_offset_of_char(joined, kSquashLimit);
    if (cut >= joined.size()) return joined;
    const std::string_view head = std::string_view(joined).substr(0, cut);
    // A cut just after a separating space would leave it before the suffix, so trailing white
    // space of the head is removed first.
    std::string out(head.substr(0, end_without_trailing(head, is_unicode_white_space)));
    out.append(kEllipsisSuffix);
    return out;
}

std::string pad_right(std::string_view text, std::size_t width) {
    std::string out(text);
    const std::size_t count = char_count(text);
    // The padding counts characters, not display columns; a text already at or over width comes
    // back unchanged.
    if (count < width) out.append(width - count, ' ');
    return out;
}

// ---- White space ------------------------------------------------------------

std::string trim_unicode_whitespace(std::string_view text) { return strip_with(text, is_unicode_white_space); }
std::string py_strip(std::string_view text) { return strip_with(text, is_py_space); }

std::string py_lstrip(std::string_view text) {
    return std::string(text.substr(skip_leading(text, is_py_space)));
}

std::string py_rstrip(std::string_view text) {
    return std::string(text.substr(0, end_without_trailing(text, is_py_space)));
}

std::vector<std::string> split_unicode_whitespace(std::string_view text) {
    return split_with(text, is_unicode_white_space);
}

std::vector<std::string> py_split_whitespace(std::string_view text) { return split_with(text, is_py_space); }

// An empty text counts as blank, and an ill-formed byte makes a text not blank.
bool is_blank_unicode(std::string_view text) { return skip_leading(text, is_unicode_white_space) == text.size(); }

// ---- Lines ------------------------------------------------------------------

std::vector<std::string_view> split_lf_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // An empty text gives no lines, and a final "\n" adds no empty line: "a\n" gives one line.
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, end - start);
        // A "\r" is dropped only before "\n", so "a\r\nb\r" gives "a" and "b\r".
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> py_splitlines(std::string_view text, LineEnds ends) {
    std::vector<std::string> lines;
    std::size_t line_start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Utf8Char c = utf8_char_at(text, pos);
        // Ill-formed bytes never end a line.
        if (!c.valid || !is_line_boundary(c.code_point)) {
            pos += c.length;
            continue;
        }
        std::size_t end = pos + c.length;
        // "\r\n" is one boundary, not two.
        if (c.code_point == U'\r' && end < text.size() && text[end] == '\n') ++end;
        lines.emplace_back(text.substr(line_start, (ends == LineEnds::Keep ? end : pos) - line_start));
        line_start = pos = end;
    }
    // A text ending in a boundary gives no trailing empty line.
    if (line_start < text.size()) lines.emplace_back(text.substr(line_start));
    return lines;
}

// ---- Case -------------------------------------------------------------------

std::string py_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Only a capital sigma needs its neighbours, so the text is decoded as a
    // whole only when one is present.
    const bool has_sigma = text.find("\xCE\xA3") != std::string_view::npos;
    // chars and sigma_at are filled only when a capital sigma is present, since only then is the
    // context needed.
    std::vector<char32_t> chars;
    if (has_sigma) chars.reserve(text.size());
    std::vector<std::size_t> sigma_at;  // indexes into chars
    std::size_t pos = 0;
    while (pos < text.size()) {
        const unsigned char b = static_cast<unsigned char>(text[pos]);
        if (b < 0x80) {
            out.push_back(ascii_lower_char(static_cast<char>(b)));
            if (has_sigma) chars.push_back(b);
            ++pos;
            continue;
        }
        const Utf8Char c = utf8_char_at(text, pos);
        if (!c.valid) {
            // Ill-formed bytes are copied unchanged.
            out.append(text.substr(pos, c.length));
        } else if (c.code_point == 0x3A3) {
            // Placeholder of the same length (both sigmas take two bytes),
            // settled once the whole text is known.
            sigma_at.push_back(chars.size());
            // sigma_at holds pairs: the sigma's index in chars, then its byte offset in out.
            sigma_at.push_back(out.size());
            out.append("\xCF\x83");
        } else {
            // One character can lower to several code points, up to kMaxLowerLength.
            char32_t lower[kMaxLowerLength];
            const std::size_t n = lower_full(c.code_point, lower);
            for (std::size_t i = 0; i < n; ++i) utf8_append(out, lower[i]);
        }
        // chars gets one entry per character, U+FFFD for ill-formed runs, so indexes match the
        // order of characters.
        if (has_sigma) chars.push_back(c.code_point);
        pos += c.length;
    }
    for (std::size_t k = 0; k < sigma_at.size(); k += 2) {
        const std::size_t i = sigma_at[k];
        // Final when a cased character precedes it and none follows, with
        // case-ignorable characters skipped on both sides.
        std::size_t j = i;
        while (j > 0 && is_case_ignorable(chars[j - 1])) --j;
        bool final_sigma = j > 0 && is_cased(chars[j - 1]);
        if (final_sigma) {
            j = i + 1;
            while (j < chars.size() && is_case_ignorable(chars[j])) ++j;
            final_sigma = j == chars.size() || !is_cased(chars[j]);
        }
        // Both sigma forms share their first byte, so rewriting the second byte turns the
        // placeholder into U+03C2. A sigma at the end of a word after a cased letter becomes
        // final, while a sigma standing alone stays U+03C3.
        if (final_sigma) out[sigma_at[k + 1] + 1] = static_cast<char>(0x82);  // U+03C2
    }
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower_char(c);
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_upper_char(c);
    return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    // Texts of different byte length never match, and non-ASCII bytes must be equal exactly.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
    }
    return true;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // -1 marks any character that is not a hex digit.
    return -1;
}

bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equals_ignore_ascii_case(text.substr(0, prefix.size()), prefix);
}

std::string curly_quoted(std::string_view text) { return "\xE2\x80\x9C" + std::string(text) + "\xE2\x80\x9D"; }

std::string py_join(std::string_view separator, const std::vector<std::string>& texts) {
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // The separator goes only between items; an empty list gives an empty text.
        if (i > 0) joined += separator;
        joined += texts[i];
    }
    return joined;
}

}  // namespace quorvanel
