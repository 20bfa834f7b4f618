/*
 * Checks the text helpers against what Python's str methods give: squashing and trimming white
 * space with a cut mark, prefixes and padding counted in characters, UTF-8 decoding with U+FFFD
 * for bad bytes, two white-space sets, splitlines, full lowercasing with final sigma, and isalnum.
 * Most tests are a table of input and expected output run through one loop that prints the input
 * on a failure. Lengths and limits are counted in code points, and ill-formed bytes pass through
 * unchanged where text is only cut, padded or lowercased. The last test sweeps every scalar value
 * and compares totals with fixed counts.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/pystr.hpp"
#include "base/unicode_tables.hpp"

namespace quorvanel {
namespace {

// Cut mark that the helpers append after text they shortened: a space and then U+2026. That is two
// characters in four bytes, which is why a cut result is limit + 2 characters long.
const std::string kEll = " \xE2\x80\xA6";  // " …"

// Builds n back-to-back copies of piece; n = 0 gives an empty string.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.append(piece);
    return out;
}

// squash_whitespace turns each run of Unicode White_Space into one space and drops it at both
// ends. It keeps at most 200 characters and adds kEll only when it cut something, so exactly 200
// characters come back without the mark.
TEST(TextHelpers, SquashWhitespace) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"\ta\n\nb ", "a b"},
        {"", ""},
        {" \t\r\n ", ""},
        {repeat("x", 201), repeat("x", 200) + kEll},
        {repeat("x", 200), repeat("x", 200)},
        // The cut falls just after the space: no space before the mark.
        {repeat("x", 199) + " " + repeat("y", 10), repeat("x", 199) + kEll},
        // Unicode white space of several kinds joins words; U+001F does not.
        {"a\xC2\xA0" "b\xE3\x80\x80" "c\xE2\x80\xA8" "d\xC2\x85" "e", "a b c d e"},
        {"\x1F" "a\x1F", "\x1F" "a\x1F"},
        // U+200B ZERO WIDTH SPACE is not White_Space.
        {"a\xE2\x80\x8B" "b", "a\xE2\x80\x8B" "b"},
        // 200 two-byte characters and more: counted in characters, not bytes.
        {repeat("\xC3\xA9", 250), repeat("\xC3\xA9", 200) + kEll},
    };
    for (const auto& c : cases) EXPECT_EQ(squash_whitespace(c.input), c.expected) << c.input;
    // Worked through: "ab " times 300 squashes to 899 characters. The first 200 end in "ab"
    // because 200 = 66 × 3 + 2, and the two characters of kEll make 202.
    EXPECT_EQ(char_count(squash_whitespace(repeat("ab ", 300))), 202u);
}

// trim_to_chars strips with Python's wider white-space set first, then cuts to limit characters
// and appends kEll. The first case is 304 characters long but fits once its spaces are gone.
TEST(TextHelpers, TrimToChars) {
    struct Case {
        std::string input;
        std::size_t limit;
        std::string expected;
    };
    const std::string text300 = repeat("a", 300);
    const std::vector<Case> cases = {
        {"  " + text300 + "  ", 300, text300},
        {" " + text300 + "b ", 300, text300 + kEll},
        {"\x1F" "abc\x1C", 10, "abc"},  // Python white space includes U+001C..U+001F
        {"\xE2\x80\x83" "abc\xC2\x85", 10, "abc"},
        {"ab cd", 3, "ab " + kEll},  // the cut text is not trimmed again
        {"", 5, ""},
        {repeat("\xC3\xA9", 4), 3, repeat("\xC3\xA9", 3) + kEll},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_to_chars(c.input, c.limit), c.expected) << c.input;
    // text300 + "b" is 301 characters, one over the limit; 300 are kept, plus the two of kEll,
    // giving 302.
    EXPECT_EQ(char_count(trim_to_chars(text300 + "b", 300)), 302u);
}

// str_prefix_chars returns the bytes of the first n code points. pad_right adds spaces until the
// text is width characters long and never shortens it.
TEST(TextHelpers, PrefixAndPadCountCharacters) {
    const std::string e20 = repeat("\xC3\xA9", 20);
    const std::string prefix = str_prefix_chars(e20, 16);
    EXPECT_EQ(prefix, repeat("\xC3\xA9", 16));
    EXPECT_EQ(prefix.size(), 32u);
    EXPECT_EQ(str_prefix_chars("abc", 16), "abc");
    EXPECT_EQ(str_prefix_chars("ab\xF0\x9F\x98\x80" "cd", 3), "ab\xF0\x9F\x98\x80");
    EXPECT_EQ(str_prefix_chars("abc", 0), "");

    EXPECT_EQ(pad_right("ab", 6), "ab    ");
    EXPECT_EQ(pad_right("abcdefgh", 6), "abcdefgh");
    EXPECT_EQ(pad_right("\xC3\xA9\xE4\xB8\xAD", 6), "\xC3\xA9\xE4\xB8\xAD    ");
    EXPECT_EQ(pad_right("", 2), "  ");
}

TEST(TextHelpers, Utf8DecodingFollowsPythonReplacement) {
    struct Case {
        std::string bytes;
        std::u32string expected;
    };
    // Each maximal ill-formed subsequence is one U+FFFD, as in
    // bytes.decode("utf-8", "replace").
    const std::vector<Case> cases = {
        {"a\xC3\xA9", U"a\u00E9"},
        {"\xF0\x9F\x98\x80", U"\U0001F600"},
        {"\xFF\xFE", U"\uFFFD\uFFFD"},
        {"\xE2\x82" "a", U"\uFFFDa"},              // truncated three-byte form
        {"\xF0\x9F\x98", U"\uFFFD"},               // truncated at the end
        {"\xC0\xAF", U"\uFFFD\uFFFD"},             // overlong lead byte
        {"\xE0\x80\xAF", U"\uFFFD\uFFFD\uFFFD"},  // overlong three-byte form
        {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // a surrogate
        {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\x80" "a", U"\uFFFDa"},
    };
    // All four functions must agree with one decoding. char_count counts each U+FFFD as one
    // character, and utf8_lossy writes the replaced text back as UTF-8. is_valid_utf8 holds just
    // when nothing was replaced; the table can check this because none of its well-formed inputs
    // contains U+FFFD itself.
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_decode(c.bytes), c.expected) << c.bytes;
        EXPECT_EQ(char_count(c.bytes), c.expected.size()) << c.bytes;
        EXPECT_EQ(utf8_lossy(c.bytes), utf8_encode(c.expected)) << c.bytes;
        EXPECT_EQ(is_valid_utf8(c.bytes), c.expected.find(U'\uFFFD') == std::u32string::npos) << c.bytes;
    }
    // Ill-formed bytes are copied through where text is only cut or padded.
    EXPECT_EQ(str_prefix_chars("\xFF" "ab", 2), "\xFF" "a");
    EXPECT_EQ(pad_right("\xFF", 3), "\xFF  ");
}

// is_unicode_white_space is the White_Space property, while is_py_space also takes U+001C to
// U+001F. The lists probe both edges of each run, and 0x110000 lies one past the code space.
TEST(TextHelpers, WhiteSpaceSets) {
    const std::vector<char32_t> white = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000,
                                         0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t cp : white) {
        EXPECT_TRUE(is_unicode_white_space(cp)) << std::hex << static_cast<std::uint32_t>(cp);
        EXPECT_TRUE(is_py_space(cp)) << std::hex << static_cast<std::uint32_t>(cp);
    }
    for (char32_t cp : {0x1C, 0x1D, 0x1E, 0x1F}) {
        EXPECT_FALSE(is_unicode_white_space(cp)) << std::hex << static_cast<std::uint32_t>(cp);
        EXPECT_TRUE(is_py_space(cp)) << std::hex << static_cast<std::uint32_t>(cp);
    }
    for (char32_t cp : {0x00, 0x08, 0x0E, 0x1B, 0x21, 0x84, 0x86, 0x9F, 0x200B, 0x2060, 0xFEFF, 0x10FFFF, 0x110000}) {
        EXPECT_FALSE(is_unicode_white_space(cp)) << std::hex << static_cast<std::uint32_t>(cp);
        EXPECT_FALSE(is_py_space(cp)) << std::hex << static_cast<std::uint32_t>(cp);
    }

    // Trimming and blankness use White_Space, so a U+001F at either end stays and counts as
    // content. The py_ functions use the Python set instead.
    EXPECT_EQ(trim_unicode_whitespace("\xE3\x80\x80 a b\t\n"), "a b");
    EXPECT_EQ(trim_unicode_whitespace("\x1F" "a"), "\x1F" "a");
    EXPECT_EQ(py_strip("\x1F a \x1C"), "a");
    EXPECT_EQ(py_lstrip("  a  "), "a  ");
    EXPECT_EQ(py_rstrip("  a  "), "  a");
    EXPECT_TRUE(is_blank_unicode(""));
    EXPECT_TRUE(is_blank_unicode(" \xC2\xA0\n"));
    EXPECT_FALSE(is_blank_unicode(" \x1F "));

    // str.split(): U+001F separates, U+200B does not.
    const std::vector<std::string> py_words = {"a", "b", "c", "d", "e\xE2\x80\x8B" "f"};
    // py_split_whitespace splits on runs of the Python set and yields no empty words.
    // split_unicode_whitespace splits on White_Space only, so U+001F stays inside a word, and text
    // of white space alone gives no words.
    EXPECT_EQ(py_split_whitespace("a\x1F" "b\tc  d\xE3\x80\x80" "e\xE2\x80\x8B" "f"), py_words);
    const std::vector<std::string> words = {"a\x1F" "b", "c"};
    EXPECT_EQ(split_unicode_whitespace("  a\x1F" "b \n c "), words);
    EXPECT_TRUE(split_unicode_whitespace(" \t ").empty());

    // str.join: separators only between items, empty items kept.
    EXPECT_EQ(py_join(",", {"a", "", "b"}), "a,,b");
    EXPECT_EQ(py_join(", ", {"only"}), "only");
    EXPECT_EQ(py_join(",", {}), "");
}

// py_splitlines breaks at \n, \r, \r\n taken as one, \v, \f, U+001C to U+001E, U+0085, U+2028 and
// U+2029, but not at U+001F. A break at the very end adds no empty last line, and LineEnds::Keep
// leaves each break on its line.
TEST(TextHelpers, SplitlinesMatchesPython) {
    using Lines = std::vector<std::string>;
    struct Case {
        std::string text;
        Lines dropped;
        Lines kept;
    };
    // In "a\n\rb" the \n and the \r are two breaks with an empty line between them, because only
    // \r followed by \n counts as one break.
    const std::vector<Case> cases = {
        {"a\nb", {"a", "b"}, {"a\n", "b"}},
        {"a\r\nb\r\n", {"a", "b"}, {"a\r\n", "b\r\n"}},
        {"a\rb", {"a", "b"}, {"a\r", "b"}},
        {"a\x0b" "b\x0c" "c", {"a", "b", "c"}, {"a\x0b", "b\x0c", "c"}},
        {"a\x1c" "b\x1d" "c\x1e" "d\x1f" "f", {"a", "b", "c", "d\x1f" "f"}, {"a\x1c", "b\x1d", "c\x1e", "d\x1f" "f"}},
        {"a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d", {"a", "b", "c", "d"},
         {"a\xC2\x85", "b\xE2\x80\xA8", "c\xE2\x80\xA9", "d"}},
        {"\n\nx", {"", "", "x"}, {"\n", "\n", "x"}},
        {"", {}, {}},
        {"\r\n", {""}, {"\r\n"}},
        {"a\n\rb", {"a", "", "b"}, {"a\n", "\r", "b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(py_splitlines(c.text), c.dropped) << c.text;
        EXPECT_EQ(py_splitlines(c.text, LineEnds::Keep), c.kept) << c.text;
    }
}

// py_lower applies the full lowercase mappings, where one character may become several, and
// Python's final-sigma rule. The cases are written in UTF-32 and encoded for the call, so UTF-8
// bytes are compared.
TEST(TextHelpers, LowerMatchesPython) {
    struct Case {
        std::u32string input;
        std::u32string expected;
    };
    const std::vector<Case> cases = {
        {U"ABC xyz", U"abc xyz"},
        // Final sigma: after a cased letter and not before one, case-ignorable
        // characters skipped on both sides.
        {U"ΟΔΟΣ", U"οδος"},
        {U"ΟΔΟΣ ΚΑΙ", U"οδος και"},
        {U"ΌΣΟΣ.", U"όσος."},
        {U"Σ", U"σ"},
        {U"ΣΑ", U"σα"},
        {U"A'Σ", U"a'ς"},
        {U"AΣ'B", U"aσ'b"},
        {U"AΣ\u0301", U"aς\u0301"},
        {U"1Σ", U"1σ"},
        {U"ΣΣ", U"σς"},
        // Full mappings and other scripts.
        {U"İstanbul", U"i\u0307stanbul"},
        {U"\u1E9E", U"\u00DF"},
        {U"\u212A", U"k"},
        {U"\u01C5", U"\u01C6"},
        {U"\u1FBC", U"\u1FB3"},
        {U"\u2C00", U"\u2C30"},
        {U"\U00010400", U"\U00010428"},
        {U"ÀÉÎ\u0100\u0101\u0102", U"àéî\u0101\u0101\u0103"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(py_lower(utf8_encode(c.input)), utf8_encode(c.expected)) << utf8_encode(c.input);
    }
    EXPECT_EQ(py_lower("A\xFF" "B"), "a\xFF" "b");  // ill-formed bytes pass through
    // The ascii_ helpers and the case-insensitive comparisons touch only A to Z and a to z; the
    // bytes of other characters are copied and compared unchanged.
    EXPECT_EQ(ascii_lower("ÀB"), "Àb");
    EXPECT_EQ(ascii_upper("àb"), "àB");
    EXPECT_TRUE(equals_ignore_ascii_case("C:/Repo", "c:/rEPO"));
    EXPECT_FALSE(equals_ignore_ascii_case("\xC3\x80", "\xC3\xA0"));
    EXPECT_TRUE(starts_with_ignore_ascii_case("C:/Repo/x", "c:/repo/"));
}

// is_py_alnum follows isalnum: any letter counts, and so does any character with a decimal, digit
// or numeric value. Combining marks, punctuation, symbols and the space do not.
TEST(TextHelpers, AlnumMatchesPython) {
    const std::vector<std::pair<char32_t, bool>> cases = {
        {U'a', true},      {U'Z', true},      {U'0', true},      {U'_', false},     {U'-', false},
        {0xE9, true},      {0x663, true},     {0x660, true},     {0xB2, true},      {0xBD, true},
        {0x2160, true},    {0x3007, true},    {0xAA, true},      {0xB5, true},      {0x2B0, true},
        {0x301, false},    {0xB7, false},     {0x4E2D, true},    {0x1F600, false},  {0x20, false},
    };
    for (const auto& [cp, expected] : cases) EXPECT_EQ(is_py_alnum(cp), expected) << std::hex << static_cast<std::uint32_t>(cp);
}

// Counts over every scalar value, computed with Python 3.11 (Unicode 14.0.0):
// they catch a table or lookup that is off at any run boundary.
TEST(TextHelpers, UnicodeTablesAgreeWithPythonEverywhere) {
    // The fixed counts below hold only for tables built from this Unicode version, so other tables
    // skip the test rather than fail it.
    if (std::string(unicode_tables_version()) != "14.0.0") GTEST_SKIP() << "tables regenerated from another Unicode";
    std::size_t alnum = 0;
    std::size_t space = 0;
    std::size_t changed = 0;
    std::uint64_t total = 0;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        alnum += is_py_alnum(cp);
        space += is_py_space(cp);
        // kMaxLowerLength bounds how many code points one character's full lowercase can take;
        // lower_full writes them and returns how many it wrote.
        char32_t lower[kMaxLowerLength];
        const std::size_t n = lower_full(cp, lower);
        if (n != 1 || lower[0] != cp) ++changed;
        // Each output code point is weighted by its place in the mapping (k + 1) and by cp % 7 +
        // 1. A swapped pair, or a mapping moved to a neighbour, therefore changes the sum where a
        // plain sum might not. The 64-bit total keeps it from wrapping.
        for (std::size_t k = 0; k < n; ++k) total += std::uint64_t(lower[k]) * (k + 1) * (cp % 7 + 1);
    }
    EXPECT_EQ(alnum, 133547u);
    EXPECT_EQ(space, 29u);
    EXPECT_EQ(changed, 1433u);
    EXPECT_EQ(total, 2482038784953u);
}

}  // namespace
}  // namespace quorvanel
