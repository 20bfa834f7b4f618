/*
 * Exercises glob_match in four ways: a table of hand-picked patterns, a memoised recursive
 * reference on thousands of random small inputs, patterns that would blow up a naive backtracker,
 * and inputs at the kGlobMaxLength limit. tokens_of turns a readable pattern into the GlobToken
 * sequence that glob_match consumes. ReferenceMatcher answers the same question by exploring
 * (token index, text position) states through a cache. Both the UTF-8 string_view and the
 * u32string_view overloads of glob_match are called.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/globmatch.hpp"
#include "base/pystr.hpp"

namespace quorvanel {
namespace {

// A small glob compiler for readable cases: "**/", "**", "*", "?", and
// bracket classes "[a-z]", "[!a-z]", "[]" (nothing) and "[!]" (all but a line
// feed); everything else is literal.
std::vector<GlobToken> tokens_of(std::string_view pattern) {
    // Decoding first makes each token cover one code point, so "?" and class bounds act on
    // characters rather than UTF-8 bytes.
    const std::u32string p = utf8_decode(pattern);
    std::vector<GlobToken> tokens;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] == U'*') {
            if (i + 1 < p.size() && p[i + 1] == U'*') {
                if (i + 2 < p.size() && p[i + 2] == U'/') {
                    tokens.push_back(GlobToken::any_folders());
                    i += 2;
                } else {
                    tokens.push_back(GlobToken::any_text());
                    i += 1;
                }
            } else {
                tokens.push_back(GlobToken::any_in_segment());
            }
        } else if (p[i] == U'?') {
            tokens.push_back(GlobToken::any_char());
        } else if (p[i] == U'[') {
            CharClass cls;
            std::size_t j = i + 1;
            // A leading "!" negates the class, so "[!]" becomes a negated class with no ranges.
            if (j < p.size() && p[j] == U'!') {
                cls.negated = true;
                ++j;
            }
            while (j < p.size() && p[j] != U']') {
                // A range needs a character after "-" that is not "]". For "[a-]", the range test
                // fails at 'a', and 'a' and '-' are then added as single characters.
                if (j + 2 < p.size() && p[j + 1] == U'-' && p[j + 2] != U']') {
                    cls.ranges.emplace_back(p[j], p[j + 2]);
                    j += 3;
                } else {
                    cls.ranges.emplace_back(p[j], p[j]);
                    ++j;
                }
            }
            // An empty class has a meaning of its own: "[]" never matches and "[!]" matches any
            // character but a line feed, as the table checks.
            if (cls.ranges.empty()) {
                cls.any_but_newline = cls.negated;
                cls.never_matches = !cls.negated;
            }
            tokens.push_back(GlobToken::char_class_token(std::move(cls)));
            // i lands on the closing "]" and the loop's ++i steps beyond it; an unclosed bracket
            // takes the rest of the pattern as class members.
            i = j;
        } else {
            tokens.push_back(GlobToken::literal(p[i]));
        }
    }
    return tokens;
}

// The memoised recursion that defines the matcher's answers, for comparison
// on small inputs.
class ReferenceMatcher {
public:
    // Only references are kept, so the tokens and text must outlive the matcher, as the locals in
    // the random test do.
    ReferenceMatcher(const std::vector<GlobToken>& tokens, const std::u32string& text)
        : tokens_(tokens), text_(text) {}

    // at(t, p) tells whether the tokens from t onward match the text from p to its end. Caching
    // each pair keeps repeated stars from exploding into exponential work.
    bool at(std::size_t t, std::size_t p) {
        const auto key = std::make_pair(t, p);
        if (auto it = memo_.find(key); it != memo_.end()) return it->second;
        const bool answer = compute(t, p);
        memo_[key] = answer;
        return answer;
    }

private:
    bool compute(std::size_t t, std::size_t p) {
        const std::size_t n = text_.size();
        // With the tokens used up, the match succeeds only if the text is used up too.
        if (t == tokens_.size()) return p == n;
        const GlobToken& token = tokens_[t];
        switch (token.kind) {
            case GlobTokenKind::AnyFolders:
                if (at(t + 1, p)) return true;
                for (std::size_t i = p + 1; i <= n; ++i) {
                    if (text_[i - 1] == U'\n') return false;
                    if (text_[i - 1] == U'/' && at(t + 1, i)) return true;
                }
                return false;
            case GlobTokenKind::AnyText:
            case GlobTokenKind::AnyInSegment: {
                // "**" stops only at a line feed and "*" only at a slash. Each tries every end
                // from p up to the stop character without consuming it.
                const char32_t stop = token.kind == GlobTokenKind::AnyText ? U'\n' : U'/';
                for (std::size_t j = p;; ++j) {
                    if (at(t + 1, j)) return true;
                    if (j == n || text_[j] == stop) return false;
                }
            }
            case GlobTokenKind::AnyChar:
                // "?" takes any one character except a slash, so a line feed is allowed.
                return p < n && text_[p] != U'/' && at(t + 1, p + 1);
            case GlobTokenKind::Literal:
                return p < n && text_[p] == token.code_point && at(t + 1, p + 1);
            case GlobTokenKind::CharClass:
                return p < n && token.char_class.accepts(text_[p]) && at(t + 1, p + 1);
        }
        // Reached only for a kind outside the cases above.
        return false;
    }

    const std::vector<GlobToken>& tokens_;
    const std::u32string& text_;
    // Keyed by (token index, text position), so each state is computed at most once.
    std::map<std::pair<std::size_t, std::size_t>, bool> memo_;
};

TEST(GlobMatch, PatternTable) {
    struct Case {
        std::string pattern;
        std::string text;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"src/**/*.txt", "src/a.txt", true},
        {"src/**/*.txt", "src/a/b/c.txt", true},
        {"src/**/*.txt", "src/a/b/c.md", false},
        {"docs/*", "docs/x.md", true},
        {"docs/*", "docs/a/x.md", false},
        {"docs/**", "docs/x.md", true},
        {"docs/**", "docs/a/x.md", true},
        {"**/README.md", "README.md", true},
        {"**/README.md", "a/b/README.md", true},
        {"**/README.md", "a/bREADME.md", false},
        {"a?c", "abc", true},
        {"a?c", "a/c", false},
        {"a?c", "ac", false},
        // Line feeds: "**" and "**/" stop at them, "*" and "?" do not.
        {"**", "a\nb", false},
        {"**/x", "a\n/x", false},
        {"**/x", "a/\nb/x", false},
        {"*", "a\nb", true},
        {"a?b", "a\nb", true},
        // Classes.
        {"[a-z]", "q", true},
        {"[a-z]", "Q", false},
        {"[!a-z]", "q", false},
        {"[!a-z]", "/", true},
        {"[!a-z]", "\n", true},
        {"[!a-z]", "\xC3\xA9", true},
        {"[]", "a", false},
        {"[]", "", false},
        {"[!]", "/", true},
        {"[!]", "\n", false},
        {"x[ab]y", "xby", true},
        // Empty pattern and lone stars.
        {"", "", true},
        {"", "a", false},
        {"**", "", true},
        {"*", "", true},
        {"**/", "", true},
        {"**/", "a/b/", true},
        {"**/", "a/b", false},
        // Code points, not bytes.
        {"\xC3\xA9", "\xC3\xA9", true},
        {"?", "\xC3\xA9", true},
        {"?", "e\xCC\x81", false},  // e and a combining accent are two characters
        {"??", "\xF0\x9F\x98\x80\xC3\xA9", true},
        {"[\xC3\xA0-\xC3\xBF]", "\xC3\xA9", true},
        {"\xE6\x96\x87\xE6\xA1\xA3/**/*.md", "\xE6\x96\x87\xE6\xA1\xA3/a/\xE8\xAF\xB4\xE6\x98\x8E.md", true},
        {"\xE6\x96\x87\xE6\xA1\xA3/*.md", "\xE6\x96\x87\xE6\xA1\xA3/a/\xE8\xAF\xB4\xE6\x98\x8E.md", false},
        {"*.txt", "\xFF.txt", true},                 // an ill-formed byte reads as one character
        {"[!\xEF\xBF\xBD].txt", "\xFF.txt", false},  // ... namely U+FFFD
    };
    // The message names the row, since all rows run in one test.
    for (const auto& c : cases) {
        EXPECT_EQ(glob_match(tokens_of(c.pattern), std::string_view(c.text)), c.expected)
            << "pattern " << c.pattern << " text " << c.text;
    }
}

TEST(GlobMatch, AgreesWithTheMemoisedRecursion) {
    // Random small patterns over an alphabet that holds every separator.
    std::mt19937 random(20240611);
    // The alphabet holds a slash, a line feed and a non-ASCII code point, so every stop rule and
    // multibyte case can arise.
    const std::u32string alphabet = U"ab/\n\u00E9";
    const std::vector<std::string> pieces = {"a", "b", "/", "\n", "\xC3\xA9", "*", "**", "**/", "?", "[a-b]", "[!a]", "[]", "[!]"};
    for (int round = 0; round < 3000; ++round) {
        std::string pattern;
        // Up to five pieces and eight characters keep the reference small; the fixed seed makes
        // any failing round reproducible.
        const int length = random() % 6;
        for (int i = 0; i < length; ++i) pattern += pieces[random() % pieces.size()];
        std::u32string text;
        const int text_length = random() % 9;
        for (int i = 0; i < text_length; ++i) text.push_back(alphabet[random() % alphabet.size()]);
        const std::vector<GlobToken> tokens = tokens_of(pattern);
        ReferenceMatcher reference(tokens, text);
        // ASSERT stops at the first disagreement, and the text is re-encoded so the message is
        // readable.
        ASSERT_EQ(glob_match(tokens, std::u32string_view(text)), reference.at(0, 0))
            << "pattern " << pattern << " text " << utf8_encode(text);
    }
}

TEST(GlobMatch, PathologicalPatternCompletes) {
    // A naive backtracker would try a vast number of ways to share 2000 characters among four
    // stars; here the call must simply return the right answer.
    const std::vector<GlobToken> tokens = tokens_of("*a*a*a*a*b");
    const std::string many(2000, 'a');
    EXPECT_FALSE(glob_match(tokens, std::string_view(many)));
    EXPECT_TRUE(glob_match(tokens, std::string_view(many + "b")));
    const std::vector<GlobToken> deep = tokens_of("**/**/**/**/**/**/**/**/x");
    std::string path;
    for (int i = 0; i < 1000; ++i) path += "d/";
    EXPECT_FALSE(glob_match(deep, std::string_view(path + "y")));
    EXPECT_TRUE(glob_match(deep, std::string_view(path + "x")));
}

TEST(GlobMatch, OverlongPatternOrPathNeverMatches) {
    const std::string limit(kGlobMaxLength, 'a');
    const std::string over(kGlobMaxLength + 1, 'a');
    // A path of exactly kGlobMaxLength characters is accepted. One more is rejected outright, even
    // by "**", which otherwise matches any text without line feeds.
    EXPECT_TRUE(glob_match(tokens_of("**"), std::string_view(limit)));
    EXPECT_FALSE(glob_match(tokens_of("**"), std::string_view(over)));
    // The limit counts characters, not bytes.
    std::string wide;
    // wide holds kGlobMaxLength two-byte characters, twice the limit in bytes, yet it still
    // matches.
    for (std::size_t i = 0; i < kGlobMaxLength; ++i) wide += "\xC3\xA9";
    EXPECT_TRUE(glob_match(tokens_of("*"), std::string_view(wide)));
    EXPECT_FALSE(glob_match(tokens_of("*"), std::string_view(wide + "\xC3\xA9")));
    // The u32 overload enforces the same character count.
    EXPECT_FALSE(glob_match(tokens_of("*"), std::u32string_view(utf8_decode(wide + "x"))));

    // The pattern is limited too: a literal pattern of kGlobMaxLength characters matches itself,
    // and one character longer never does.
    EXPECT_TRUE(glob_match(tokens_of(limit), std::string_view(limit)));
    EXPECT_FALSE(glob_match(tokens_of(over), std::string_view(over)));
    // A full-size pattern against a full-size path still completes.
    std::string stars;
    // Pairs of "*a" give a pattern of at most kGlobMaxLength characters; each star can match empty
    // text, so it matches the all-'a' path.
    for (std::size_t i = 0; i < kGlobMaxLength / 2; ++i) stars += "*a";
    EXPECT_TRUE(glob_match(tokens_of(stars), std::string_view(limit)));
}

}  // namespace
}  // namespace quorvanel
