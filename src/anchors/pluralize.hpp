// The English plural of a lower-case snake name, so that a file named after
// a thing (`user_profile.rb`) also answers to its table or collection name
// (`user_profiles`). A fixed, ordered list of inflection rules: uncountable
// words, irregular endings, then suffix rules; the first that applies wins.
// All tests compare bytes at the end of the word, so a snake name is
// pluralised on its last word.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace quorvanel {

std::string pluralize_name(std::string_view word);

// True when the word ends with one of the suffixes.
bool ends_with_any(std::string_view word, std::initializer_list<std::string_view> suffixes);

// The character (a whole UTF-8 character) that ends right before the last n
// bytes of the word; none when the word is exactly n bytes long or shorter.
std::optional<char32_t> char_before(std::string_view word, std::size_t n);

}  // namespace quorvanel
