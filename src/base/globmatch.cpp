#include "base/globmatch.hpp"

#include "base/pystr.hpp"

namespace quorvanel {

namespace {

constexpr char32_t kLineFeed = U'\n';
constexpr char32_t kSlash = U'/';

// Fills `row` (cells for tokens t.. at every position) from `next` (cells for
// tokens t+1..). Positions are walked from the end of the text, so each star
// reuses the answer one character further on instead of rescanning.
void fill_row(const GlobToken& token, std::u32string_view text, const std::vector<char>& next,
              std::vector<char>& row) {
    const std::size_t length = text.size();
    switch (token.kind) {
        case GlobTokenKind::AnyFolders: {
            // `later`: some "/" at or after p, reached without a line feed, is
            // followed by a match of the rest.
            bool later = false;
            row[length] = next[length];
            for (std::size_t p = length; p-- > 0;) {
                const char32_t c = text[p];
                later = c != kLineFeed && ((c == kSlash && next[p + 1]) || later);
                row[p] = next[p] || later;
            }
            return;
        }
        case GlobTokenKind::AnyText:
        case GlobTokenKind::AnyInSegment: {
            const char32_t stop = token.kind == GlobTokenKind::AnyText ? kLineFeed : kSlash;
            row[length] = next[length];
            for (std::size_t p = length; p-- > 0;) {
                row[p] = next[p] || (text[p] != stop && row[p + 1]);
            }
            return;
        }
        case GlobTokenKind::AnyChar:
        case GlobTokenKind::Literal:
        case GlobTokenKind::CharClass: {
            row[length] = false;
            for (std::size_t p = 0; p < length; ++p) {
                const char32_t c = text[p];
                bool accepted;
                if (token.kind == GlobTokenKind::AnyChar) {
                    accepted = c != kSlash;
                } else if (token.kind == GlobTokenKind::Literal) {
                    accepted = c == token.code_point;
                } else {
                    accepted = token.char_class.accepts(c);
                }
                row[p] = accepted && next[p + 1];
            }
            return;
        }
    }
}

}  // namespace

bool CharClass::accepts(char32_t cp) const {
    if (never_matches) return false;
    if (any_but_newline) return cp != kLineFeed;
    bool inside = false;
    for (const auto& [low, high] : ranges) {
        if (cp >= low && cp <= high) {
            inside = true;
            break;
        }
    }
    return inside != negated;
}

bool glob_match(const std::vector<GlobToken>& tokens, std::u32string_view text) {
    if (tokens.size() > kGlobMaxLength || text.size() > kGlobMaxLength) return false;
    // Cell (t, p): tokens t.. match characters p.. completely. Rows are filled
    // from the last token backwards, keeping only two of them.
    const std::size_t length = text.size();
    std::vector<char> next(length + 1, false);
    std::vector<char> row(length + 1, false);
    next[length] = true;  // no tokens left: only the end of the text matches
    for (std::size_t t = tokens.size(); t-- > 0;) {
        fill_row(tokens[t], text, next, row);
        next.swap(row);
    }
    return next[0] != 0;
}

bool glob_match(const std::vector<GlobToken>& tokens, std::string_view text) {
    bool complete = false;
    const std::u32string decoded = utf8_decode_prefix(text, kGlobMaxLength + 1, complete);
    return glob_match(tokens, std::u32string_view(decoded));
}

}  // namespace quorvanel
