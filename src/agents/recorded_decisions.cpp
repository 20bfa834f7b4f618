/*
 * Reads the decision number out of a record_decision result text and builds the reference a
 * transcript keeps of that decision. parse_recorded_decision_number first looks for the fixed
 * already-recorded phrase and otherwise tries each "D-" in turn. It uses code_point_before and
 * is_word_character to reject a "D-" inside a word, and parse_leading_digits to read the number.
 * recorded_decision_ref joins the number and turn with the tool input's squashed question and
 * choice.
 */
#include "agents/recorded_decisions.hpp"

#include <limits>

#include "base/pystr.hpp"
#include "base/unicode_tables.hpp"

namespace quorvanel {

namespace {

constexpr std::string_view already_recorded_phrase = "Already recorded as D-";
constexpr std::string_view decision_prefix = "D-";
constexpr std::string_view recorded_suffix = " recorded";


// The code point that ends right before byte `pos` (pos > 0). The texts come
// from parsed JSON and are well formed; a stray byte reads as U+FFFD.
char32_t code_point_before(std::string_view text, std::size_t pos) {
    std::size_t start = pos - 1;
    // Steps back over at most three continuation bytes (10xxxxxx) to reach the lead byte, since a
    // UTF-8 code point spans at most four bytes.
    for (int back = 0; back < 3 && start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80; ++back) {
        --start;
    }
    Utf8Char c = utf8_char_at(text, start);
    // A decode that does not end exactly at pos means the bytes before pos are not one whole
    // character.
    if (start + c.length != pos) return U'\uFFFD';
    return c.code_point;
}

// A word character of the phrase test: a letter or number, or "_".
bool is_word_character(char32_t cp) { return cp == U'_' || is_py_alnum(cp); }

std::string member_text(const JsonValue* input, std::string_view key) {
    if (input == nullptr || !input->is_object()) return {};
    const JsonValue* value = json_object_get(input->as_object(), key);
    if (value == nullptr || !value->is_string()) return {};
    return squash_whitespace(value->as_string());
}

}  // namespace

std::optional<std::int64_t> parse_leading_digits(std::string_view text) {
    constexpr std::uint64_t max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::size_t end = 0;
    std::uint64_t value = 0;
    bool overflow = false;
    while (end < text.size() && is_ascii_digit(text[end])) {
        const auto digit = static_cast<std::uint64_t>(text[end] - '0');
        // Tests before multiplying that value * 10 + digit stays within the int64 maximum. Once
        // overflow is set, the loop still runs to the end of the digits, but the result is
        // dropped.
        if (!overflow && value > (max - digit) / 10) overflow = true;
        if (!overflow) value = value * 10 + digit;
        ++end;
    }
    // Zero counts as no number: "D-0" gives none, while "D-0012" gives 12.
    if (end == 0 || overflow || value == 0) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

std::optional<std::int64_t> parse_recorded_decision_number(std::string_view text) {
    if (std::size_t at = text.find(already_recorded_phrase); at != std::string_view::npos) {
        // When the phrase is present, only the digits right after it decide; if they fail, the
        // "D-n recorded" forms are not tried.
        return parse_leading_digits(text.substr(at + already_recorded_phrase.size()));
    }
    for (std::size_t at = text.find(decision_prefix); at != std::string_view::npos;
         at = text.find(decision_prefix, at + 1)) {
        // Skips a match such as "XD-5 recorded", where "D-" follows a letter.
        if (at > 0 && is_word_character(code_point_before(text, at))) continue;
        std::string_view rest = text.substr(at + decision_prefix.size());
        std::optional<std::int64_t> number = parse_leading_digits(rest);
        if (!number) continue;
        // Counts the digits again to find where the suffix must begin: for "D-7 recorded", rest is
        // "7 recorded" and digits ends at 1.
        std::size_t digits = 0;
        while (digits < rest.size() && is_ascii_digit(rest[digits])) ++digits;
        if (rest.substr(digits).starts_with(recorded_suffix)) return number;
    }
    return std::nullopt;
}

RecordedDecisionRef recorded_decision_ref(std::uint64_t turn, std::int64_t number, const JsonValue* input) {
    return RecordedDecisionRef{member_text(input, "question"), member_text(input, "choice"), turn, number};
}

}  // namespace quorvanel
