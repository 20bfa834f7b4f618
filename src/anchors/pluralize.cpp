/*
 * Gives a plural form of a lower-case snake name by trying a fixed list of ending rules in order;
 * the first rule that applies decides, so order matters, as with "status" being caught before the
 * rule that keeps words ending in "s". Words taken as already plural or uncountable come back
 * unchanged, and a word no rule covers gets "s".
 */
#include "anchors/pluralize.hpp"

#include <array>

#include "base/pystr.hpp"

namespace quorvanel {

namespace {

constexpr std::array<std::string_view, 10> uncountable_words = {
    "equipment", "information", "rice", "money", "species", "series", "fish", "sheep", "jeans", "police",
};

bool is_word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A word is uncountable when it equals a listed word or ends in one after a byte that is not an
// ASCII letter, digit or "_": "fish" and "x-fish" stay, but "big_fish" goes on to the later rules
// and becomes "big_fishes".
bool is_uncountable(std::string_view word) {
    for (std::string_view uncountable : uncountable_words) {
        if (word == uncountable) return true;
        if (word.size() > uncountable.size() && word.ends_with(uncountable) &&
            !is_word_byte(word[word.size() - uncountable.size() - 1])) {
            return true;
        }
    }
    return false;
}

// drop counts bytes; callers pass the length of an ending the word is known to have.
std::string replace_ending(std::string_view word, std::size_t drop, std::string_view ending) {
    std::string result(word.substr(0, word.size() - drop));
    result += ending;
    return result;
}

std::string append(std::string_view word, std::string_view ending) { return replace_ending(word, 0, ending); }

bool is_vowel_or_y(char32_t c) { return c == U'a' || c == U'e' || c == U'i' || c == U'o' || c == U'u' || c == U'y'; }

// The irregular endings: a word already ending in the plural stays, one
// ending in the singular takes the plural.
struct Irregular {
    std::string_view singular;
    std::string_view plural;
};
constexpr std::array<Irregular, 6> irregular_endings = {{
    {"zombie", "zombies"},
    {"move", "moves"},
    {"sex", "sexes"},
    {"child", "children"},
    {"man", "men"},
    {"person", "people"},
}};

}  // namespace

bool ends_with_any(std::string_view word, std::initializer_list<std::string_view> suffixes) {
    for (std::string_view suffix : suffixes) {
        if (word.ends_with(suffix)) return true;
    }
    return false;
}

// The code point that ends n bytes before the end; none when nothing precedes it, and U+FFFD when
// the bytes there do not form one whole character ending exactly at that point.
std::optional<char32_t> char_before(std::string_view word, std::size_t n) {
    if (word.size() <= n) return std::nullopt;
    const std::size_t end = word.size() - n;
    // Step back over continuation bytes to the start of the character.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(word[start]) & 0xC0) == 0x80) --start;
    const Utf8Char c = utf8_char_at(word.substr(0, end), start);
    if (start + c.length != end) return U'\uFFFD';
    return c.code_point;
}

std::string pluralize_name(std::string_view word) {
    if (is_uncountable(word)) return std::string(word);
    // Each entry is tested plural first, so "people" stays and "person" becomes "people"; as
    // endings they also cover "woman", which becomes "women".
    for (const Irregular& irregular : irregular_endings) {
        if (word.ends_with(irregular.plural)) return std::string(word);
        if (word.ends_with(irregular.singular)) {
            return replace_ending(word, irregular.singular.size(), irregular.plural);
        }
    }
    if (word.ends_with("quiz")) return append(word, "zes");
    if (word == "oxen") return std::string(word);
    if (word == "ox") return "oxen";
    if (word == "mice" || word == "lice") return std::string(word);
    // Keeps the first letter and adds "ice": "mouse" gives "mice", "louse" gives "lice".
    if (word == "mouse" || word == "louse") return std::string(word.substr(0, 1)) + "ice";
    if (ends_with_any(word, {"matrix", "matrex", "vertix", "vertex", "indix", "index"})) {
        return replace_ending(word, 2, "ices");
    }
    if (ends_with_any(word, {"x", "ch", "ss", "sh"})) return append(word, "es");
    // "quy" comes before the "y" rule because "u" counts as a vowel there: "soliloquy" gives
    // "soliloquies". For other "y" endings a consonant before it gives "ies" ("category" to
    // "categories"), while a vowel falls through to "s" ("day" to "days").
    if (word.ends_with("quy")) return replace_ending(word, 1, "ies");
    if (word.ends_with("y")) {
        const auto before = char_before(word, 1);
        if (before && !is_vowel_or_y(*before)) return replace_ending(word, 1, "ies");
    }
    if (word.ends_with("hive")) return append(word, "s");
    // "knife" gives "knives"; "giraffe" has "f" before "fe" and ends up as "giraffes".
    if (word.ends_with("fe")) {
        const auto before = char_before(word, 2);
        if (before && *before != U'f') return replace_ending(word, 2, "ves");
    }
    if (ends_with_any(word, {"lf", "rf"})) return replace_ending(word, 1, "ves");
    if (word.ends_with("sis")) return replace_ending(word, 3, "ses");
    if (ends_with_any(word, {"ta", "ia"})) return std::string(word);
    // "medium" gives "media" and "datum" gives "data"; words already ending in "ta" or "ia" were
    // kept by the rule above.
    if (ends_with_any(word, {"tum", "ium"})) return replace_ending(word, 2, "a");
    if (ends_with_any(word, {"buffalo", "tomato"})) return append(word, "es");
    if (word.ends_with("bus")) return append(word, "es");
    if (ends_with_any(word, {"alias", "status"})) return append(word, "es");
    if (ends_with_any(word, {"octopi", "viri"})) return std::string(word);
    if (ends_with_any(word, {"octopus", "virus"})) return replace_ending(word, 2, "i");
    if (word == "axis" || word == "testis") return replace_ending(word, 2, "es");
    if (word.ends_with("s")) return std::string(word);
    return append(word, "s");
}

}  // namespace quorvanel
