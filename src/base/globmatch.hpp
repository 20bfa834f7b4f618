// Matching of compiled anchor globs against repository-relative paths.
//
// A glob arrives as a list of tokens. It matches a text when the tokens cover
// the whole text, with the rules of a regular expression matched in full in
// the mode where "any character" does not match a line feed: "**" and "**/"
// never cross a line feed, "*" and "?" never cross a "/". Matching works on
// code points, not bytes.
//
// Globs come from the service, so the matcher's work is bounded: it runs
// without recursion in O(tokens x characters) time and O(characters) memory,
// and a glob or a path longer than kGlobMaxLength code points never matches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvanel {

inline constexpr std::size_t kGlobMaxLength = 4096;

enum class GlobTokenKind {
    AnyFolders,    // "**/": the empty text, or any text ending in "/" without a line feed
    AnyText,       // "**": any text without a line feed ("/" included)
    AnyInSegment,  // "*": any text without "/" (line feeds included)
    AnyChar,       // "?": one character other than "/"
    Literal,       // exactly one code point, case-sensitive
    CharClass,     // one character accepted by a bracket expression

    // The same kinds under the names the anchor rule compiler uses.
    AnyRun = AnyText,
    SegmentRun = AnyInSegment,
    OneChar = AnyChar,
};

struct CharClass {
    // Inclusive code-point ranges (lowest, highest); a single member is a range
    // whose ends are equal.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    // The class accepts the characters outside the ranges.
    bool negated = false;
    // The class was empty and accepts nothing.
    bool never_matches = false;
    // The class was a negated empty class: every character but a line feed.
    bool any_but_newline = false;

    bool accepts(char32_t cp) const;
};

struct GlobToken {
    GlobTokenKind kind = GlobTokenKind::Literal;
    char32_t code_point = 0;  // Literal only
    CharClass char_class;     // CharClass only

    static GlobToken any_folders() { return {GlobTokenKind::AnyFolders, 0, {}}; }
    static GlobToken any_text() { return {GlobTokenKind::AnyText, 0, {}}; }
    static GlobToken any_in_segment() { return {GlobTokenKind::AnyInSegment, 0, {}}; }
    static GlobToken any_char() { return {GlobTokenKind::AnyChar, 0, {}}; }
    static GlobToken literal(char32_t cp) { return {GlobTokenKind::Literal, cp, {}}; }
    static GlobToken char_class_token(CharClass cls) {
        return {GlobTokenKind::CharClass, 0, std::move(cls)};
    }
};

// True when the whole text matches the whole token list. More than
// kGlobMaxLength tokens (each stands for at least one character of its glob)
// or text characters never match.
bool glob_match(const std::vector<GlobToken>& tokens, std::u32string_view text);

// The same for UTF-8 text (ill-formed bytes read as U+FFFD).
bool glob_match(const std::vector<GlobToken>& tokens, std::string_view text);

}  // namespace quorvanel
