/*
 * Checks how decisions' path rules become anchor matches and broad-decision lists. Table cases
 * feed match_anchor_paths a decision list, a path and a root, and compare the result with expected
 * matches and broad decision numbers. Glob rules are also checked after compiling: describe_tokens
 * writes the tokens back as text, and glob_match runs them against sample text. Further tests fix
 * non-rule entries, roots in POSIX form, the decisions reported for globs that do not compile, the
 * sort order of matches and the JSON written for local warnings.
 */
#include "anchors/anchor_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/pystr.hpp"
#include "support/anchor_matches.hpp"

namespace quorvanel {
namespace {

// One decision: its number and its path rules as listed.
struct Rules {
    std::int64_t number;
    // Kept in the order listed, which matters because at equal kinds the first rule names the
    // match.
    std::vector<std::string> paths;
};

// Builds decisions with only "number" and "paths", with no identifiers, so only path rules can
// match.
JsonArray decisions_of(const std::vector<Rules>& list) {
    JsonArray decisions;
    for (const Rules& rules : list) {
        JsonArray paths;
        for (const std::string& path : rules.paths) paths.emplace_back(path);
        JsonObject decision;
        json_object_insert(decision, "number", JsonValue(rules.number));
        json_object_insert(decision, "paths", JsonValue(std::move(paths)));
        decisions.emplace_back(std::move(decision));
    }
    return decisions;
}

// Arguments are number, kind, anchor; the optional first member is left empty.
AnchorMatch match(std::int64_t number, std::string_view kind, std::string anchor) {
    return AnchorMatch{std::nullopt, std::move(anchor), kind, number};
}

TEST(MatchAnchorPaths, RuleTable) {
    struct Case {
        std::string name;
        std::vector<Rules> decisions;
        std::string path;
        std::optional<std::string> root;
        std::vector<AnchorMatch> matches;
        std::vector<std::int64_t> broad;
    };
    const std::string home = "C:/Users/dev";
    const std::optional<std::string> repo = "C:/repo";
    // Each expected anchor is the rule text as written, with blanks and backslashes kept.
    // Decisions whose only applicable rules cover everything, or name the root itself, go to the
    // broad list instead of the matches, unless another of their rules matches. Matches are
    // ordered exact first and by higher number within a kind, e.g. 40 exact, 7 exact, then 12
    // folder.
    const std::vector<Case> cases = {
        {"blanks around a folder rule stay in the anchor",
         {{1, {"  src/billing/  "}}}, "src/billing/invoice.py", repo,
         {match(1, anchor_kind_folder, "  src/billing/  ")}, {}},
        {"other Unicode blanks are trimmed too",
         {{1, {"\u00a0src/app.py\u3000"}}}, "src/app.py", repo, {match(1, anchor_kind_exact, "\u00a0src/app.py\u3000")}, {}},
        {"backslashes", {{1, {"src\\billing\\invoice.py"}}}, "src/billing/invoice.py", repo,
         {match(1, anchor_kind_exact, "src\\billing\\invoice.py")}, {}},
        {"leading ./ once and twice", {{1, {"./src/app.py"}}, {2, {"././src/app.py"}}}, "src/app.py", repo,
         {match(2, anchor_kind_exact, "././src/app.py"), match(1, anchor_kind_exact, "./src/app.py")}, {}},
        {"an exact rule naming a folder", {{1, {"src/billing"}}}, "src/billing/invoice.py", repo,
         {match(1, anchor_kind_folder, "src/billing")}, {}},
        {"an exact rule is no prefix of a name", {{1, {"src/billing"}}}, "src/billing.py", repo, {}, {}},
        {"a folder rule does not match the folder itself", {{1, {"src/"}}}, "src", repo, {}, {}},
        {"a folder rule with several slashes", {{1, {"src//"}}}, "src/a.py", repo, {match(1, anchor_kind_folder, "src//")}, {}},
        {"case matters in relative rules", {{1, {"SRC/app.py", "src/App.py"}}}, "src/app.py", repo, {}, {}},
        {"a glob of a last component", {{1, {"*.py"}}}, "app.py", repo, {match(1, anchor_kind_glob, "*.py")}, {}},
        {"a glob without / matches the last component", {{1, {"*.py"}}}, "src/deep/app.py", repo,
         {match(1, anchor_kind_glob, "*.py")}, {}},
        {"a glob with / must match the whole path", {{1, {"src/*.py"}}}, "src/deep/app.py", repo, {}, {}},
        {"**/ may match no folder", {{1, {"src/**/*.py"}}}, "src/app.py", repo, {match(1, anchor_kind_glob, "src/**/*.py")}, {}},
        {"**/ may match several folders", {{1, {"src/**/*.py"}}}, "src/a/b/app.py", repo,
         {match(1, anchor_kind_glob, "src/**/*.py")}, {}},
        {"** matches everything below", {{1, {"src/**"}}}, "src/a/b/c.txt", repo, {match(1, anchor_kind_glob, "src/**")}, {}},
        {"a glob ending in / stays a glob and matches no file", {{1, {"src/*/"}}}, "src/a/b.py", repo, {}, {}},
        {"a negated class accepts /", {{1, {"src[!a]app.py"}}}, "src/app.py", repo,
         {match(1, anchor_kind_glob, "src[!a]app.py")}, {}},
        {"[] and [!] are plain text", {{1, {"a[]b"}}, {2, {"c[!]d"}}}, "a[]b", repo, {match(1, anchor_kind_glob, "a[]b")}, {}},
        {"an unclosed [ is plain text", {{1, {"data/[abc"}}}, "data/[abc", repo, {match(1, anchor_kind_glob, "data/[abc")}, {}},
        {"the too-broad rules",
         {{1, {""}}, {2, {"*"}}, {3, {"."}}, {4, {"**"}}, {5, {"**/*"}}, {6, {"./"}}, {7, {"./**"}}, {8, {".//"}},
          {9, {"  "}}, {10, {"~"}}},
         "src/app.py", std::optional<std::string>("C:/Users/dev"), {}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"a broad decision with a matching rule is only matched",
         {{3, {"**", "src/app.py"}}, {5, {"*", "lib/"}}}, "src/app.py", repo, {match(3, anchor_kind_exact, "src/app.py")}, {5}},
        {"a broad rule repeated lists its decision once", {{4, {"*", "**", "."}}}, "x", repo, {}, {4}},
        // "/" is an absolute path: outside the repository it never applies.
        {"/ alone is absolute", {{1, {"/"}}}, "src/app.py", repo, {}, {}},
        {"the root itself ignoring case and with a slash",
         {{1, {"c:/REPO/"}}, {2, {"C:\\repo"}}, {3, {"/c/repo"}}, {4, {"C:/repo/src/.."}}}, "src/app.py", repo, {},
         {1, 2, 3, 4}},
        {"absolute rules inside the root",
         {{1, {"C:/repo/src/app.py"}}, {2, {"/c/Repo/src/"}}, {3, {"C:\\repo\\src\\*.py"}}, {4, {"C:/repo/./src/../src/app.py"}}},
         "src/app.py", repo,
         {match(4, anchor_kind_exact, "C:/repo/./src/../src/app.py"), match(1, anchor_kind_exact, "C:/repo/src/app.py"),
          match(3, anchor_kind_glob, "C:\\repo\\src\\*.py"), match(2, anchor_kind_folder, "/c/Repo/src/")},
         {}},
        {"absolute rules outside the root", {{1, {"C:/other/src/app.py"}}, {2, {"C:/repository/src/app.py"}}, {3, {"/"}}},
         "src/app.py", repo, {}, {}},
        {"absolute rules without a root", {{1, {"C:/repo/src/app.py"}}, {2, {"C:/repo"}}, {3, {"~/x"}}}, "src/app.py",
         std::nullopt, {}, {}},
        {"relative rules without a root", {{1, {"src/app.py"}}, {2, {"*"}}}, "src/app.py", std::nullopt,
         {match(1, anchor_kind_exact, "src/app.py")}, {2}},
        {"~ stands for the home folder", {{1, {"~/repo/src/"}}}, "src/app.py", std::optional<std::string>("C:/Users/dev/repo"),
         {match(1, anchor_kind_folder, "~/repo/src/")}, {}},
        {"~name is no home folder", {{1, {"~dev/app.py"}}}, "~dev/app.py", repo, {match(1, anchor_kind_exact, "~dev/app.py")}, {}},
        {"the closest kind names the match, whatever the rule order",
         {{1, {"src/**", "src/app.py"}}, {2, {"src/app.py", "src/**"}}, {3, {"src/", "*.py", "src"}}}, "src/app.py", repo,
         {match(2, anchor_kind_exact, "src/app.py"), match(1, anchor_kind_exact, "src/app.py"),
          match(3, anchor_kind_glob, "*.py")},
         {}},
        {"at equal kinds the first rule names the match", {{1, {"*.py", "src/*"}}, {1, {"src/**"}}}, "src/app.py", repo,
         {match(1, anchor_kind_glob, "*.py")}, {}},
        {"a later decision of the same number can only get closer", {{1, {"src/"}}, {1, {"src/app.py"}}}, "src/app.py",
         repo, {match(1, anchor_kind_exact, "src/app.py")}, {}},
        {"order: exact before folder, higher numbers first",
         {{7, {"src/app.py"}}, {12, {"src/"}}, {40, {"src/app.py"}}}, "src/app.py", repo,
         {match(40, anchor_kind_exact, "src/app.py"), match(7, anchor_kind_exact, "src/app.py"),
          match(12, anchor_kind_folder, "src/")},
         {}},
        {"a glob that does not compile matches nothing; the other rules still apply",
         {{1, {"src/[z-a].py", "src/app.py"}}, {2, {"[z-a]*"}}, {3, {"*.py"}}}, "src/app.py", repo,
         {match(1, anchor_kind_exact, "src/app.py"), match(3, anchor_kind_glob, "*.py")}, {}},
        {"non-ASCII names compare as code points", {{1, {"docs/r?sum\u00e9.md"}}, {2, {"docs/*[\u00e0-\u00ff].md"}}},
         "docs/r\u00e9sum\u00e9.md", repo,
         {match(2, anchor_kind_glob, "docs/*[\u00e0-\u00ff].md"), match(1, anchor_kind_glob, "docs/r?sum\u00e9.md")}, {}},
    };
    // SCOPED_TRACE names the failing case in the output; each case builds its decisions afresh.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FileAnchorMatches result = match_anchor_paths(c.path, decisions_of(c.decisions), c.root, home);
        // FileAnchorMatches holds the ordered matches, then the broad decision numbers.
        const FileAnchorMatches expected{c.matches, c.broad};
        EXPECT_EQ(result, expected) << describe_matches(result);
    }
}

TEST(MatchAnchorPaths, SkipsWhatIsNoRule) {
    // Top-level strings, numbers, null and nested arrays are not decisions; "paths" must be an
    // array, and inside it only strings count as rules.
    auto decisions = json_loads(R"([
        "src/app.py", 5, null, [["src/app.py"]],
        {"number": 1, "paths": "src/app.py"},
        {"number": 2},
        {"number": 3, "paths": [7, null, ["src/app.py"], {"p": "src/app.py"}, "src/app.py"]},
        {"number": "  4 ", "paths": ["src/"]},
        {"number": 4.9, "paths": ["*.py"]},
        {"paths": ["src/app.py"]},
        {"number": true, "paths": ["src/**"]}
    ])");
    ASSERT_TRUE(decisions.has_value());
    const FileAnchorMatches result =
        match_anchor_paths("src/app.py", decisions->as_array(), std::string("/repo"), "/home/dev");
    // Decision numbers read as int() would: " 4 " and 4.9 are both 4, a
    // missing number 0, true 1.
    const FileAnchorMatches expected{{match(3, anchor_kind_exact, "src/app.py"), match(0, anchor_kind_exact, "src/app.py"),
                                      match(4, anchor_kind_glob, "*.py"), match(1, anchor_kind_glob, "src/**")},
                                     {}};
    EXPECT_EQ(result, expected) << describe_matches(result);
}

TEST(MatchAnchorPaths, PosixRootsWork) {
    // Decision 2 names the root itself, so it is broad in both queries below.
    const JsonArray decisions = decisions_of({{1, {"/home/dev/repo/src/"}}, {2, {"/home/dev/repo"}}, {3, {"~/repo/lib/x.py"}}});
    const FileAnchorMatches src = match_anchor_paths("src/a.py", decisions, std::string("/home/dev/repo"), "/home/dev");
    EXPECT_EQ(src, (FileAnchorMatches{{match(1, anchor_kind_folder, "/home/dev/repo/src/")}, {2}})) << describe_matches(src);
    // A trailing slash on the root gives the same result, and "~/repo/lib/x.py" resolves through
    // home "/home/dev" into the root.
    const FileAnchorMatches lib = match_anchor_paths("lib/x.py", decisions, std::string("/home/dev/repo/"), "/home/dev");
    EXPECT_EQ(lib, (FileAnchorMatches{{match(3, anchor_kind_exact, "~/repo/lib/x.py")}, {2}})) << describe_matches(lib);
}

// The compiled form, written back as text: literals as themselves, the other
// tokens in angle brackets, a class as its members ("a-c" for a range).
std::string describe_tokens(const std::vector<GlobToken>& tokens) {
    std::string text;
    for (const GlobToken& token : tokens) {
        switch (token.kind) {
            case GlobTokenKind::AnyFolders: text += "<**/>"; break;
            case GlobTokenKind::AnyRun: text += "<**>"; break;
            case GlobTokenKind::SegmentRun: text += "<*>"; break;
            case GlobTokenKind::OneChar: text += "<?>"; break;
            case GlobTokenKind::Literal: utf8_append(text, token.code_point); break;
            case GlobTokenKind::CharClass: {
                // No case in these tables is expected to set these flags; one that does fails
                // here.
                EXPECT_FALSE(token.char_class.never_matches);
                EXPECT_FALSE(token.char_class.any_but_newline);
                text += token.char_class.negated ? "<[!" : "<[";
                bool first = true;
                // A single member is stored as a range with equal ends and is printed alone, e.g.
                // "[a-]" prints as "a,-".
                for (const auto& [low, high] : token.char_class.ranges) {
                    if (!first) text += ",";
                    first = false;
                    utf8_append(text, low);
                    if (high != low) {
                        text += "-";
                        utf8_append(text, high);
                    }
                }
                text += "]>";
                break;
            }
        }
    }
    return text;
}

TEST(CompileAnchorGlob, ClassTable) {
    struct Case {
        std::string rule;
        std::string tokens;  // empty: the compile fails
    };
    // An unclosed "[" or an empty "[]" or "[!]" stays literal text. "!" negates only in first
    // place, and "^" is an ordinary member. A "-" at either end or right after a range is a
    // member, e.g. "[a-c-e]" is a-c, "-", e. A reversed range fails the whole glob, e.g. "[a--z]"
    // is a to "-". "***" splits as "**" then "*", taken from the left.
    const std::vector<Case> cases = {
        {"src/**/*.py", "src/<**/><*>.py"},
        {"a**b?", "a<**>b<?>"},
        {"***/x", "<**><*>/x"},
        {"[abc", "[abc"},
        {"x[", "x["},
        {"[]x]", "[]x]"},
        {"[]", "[]"},
        {"[!]", "[!]"},
        {"[!]a]", "[!]a]"},
        {"[a]]", "<[a]>]"},
        {"[!a]", "<[!a]>"},
        {"[a-c-e]", "<[a-c,-,e]>"},
        {"[a-]", "<[a,-]>"},
        {"[-a]", "<[-,a]>"},
        {"[!-a]", "<[!-,a]>"},
        {"[+--z]", "<[+--,z]>"},
        {"[!--0]", "<[!--0]>"},
        {"[a-c--]", "<[a-c,-,-]>"},
        {"[&~|]", "<[&,~,|]>"},
        {"[^a]", "<[^,a]>"},
        {"[[a]", "<[[,a]>"},
        {"[a!]", "<[a,!]>"},
        {"[\u00e9-\u00f6x]", "<[\u00e9-\u00f6,x]>"},
        {"[*?]", "<[*,?]>"},
        {"[z-a]", ""},
        {"[z-a].py", ""},
        {"ok/[a-z]/then/[9-0]", ""},
        {"[a--z]", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        auto tokens = compile_anchor_glob(c.rule);
        // An empty expectation means the compile must fail with exactly this kind and message.
        if (c.tokens.empty()) {
            ASSERT_FALSE(tokens.has_value());
            EXPECT_EQ(tokens.error(),
                      (CommandError{CommandErrorKind::Error, "bad character range in an anchor glob"}));
        } else {
            ASSERT_TRUE(tokens.has_value()) << tokens.error().message;
            EXPECT_EQ(describe_tokens(*tokens), c.tokens);
        }
    }
}

TEST(CompileAnchorGlob, ClassesMatchAsCompiled) {
    struct Case {
        std::string rule;
        std::string text;
        bool matches;
    };
    // A negated class accepts "/" and a newline, "*" and "?" stop at "/", and "**" crosses "/" but
    // not a newline. "[+--z]" covers "," because it lies between "+" and "-", but not ".".
    const std::vector<Case> cases = {
        {"[!a]", "/", true},       {"[!a]", "\n", true},      {"[!a]", "a", false},     {"[!a]", "b", true},
        {"[a-c-e]", "b", true},    {"[a-c-e]", "-", true},    {"[a-c-e]", "d", false},  {"[a-c-e]", "e", true},
        {"[^a]", "^", true},       {"[^a]", "b", false},      {"[]x]", "]x]", false},   {"[]x]", "[]x]", true},
        {"[abc", "[abc", true},    {"[abc", "a", false},      {"*", "a/b", false},      {"**", "a/b", true},
        {"**", "a\nb", false},     {"?", "/", false},         {"**/x", "x", true},      {"**/x", "a/b/x", true},
        {"[+--z]", ",", true},     {"[+--z]", "z", true},     {"[+--z]", ".", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule + " / " + c.text);
        auto tokens = compile_anchor_glob(c.rule);
        ASSERT_TRUE(tokens.has_value());
        // The compiled tokens are matched against the whole text.
        EXPECT_EQ(glob_match(*tokens, std::string_view(c.text)), c.matches);
    }
}

TEST(DecisionsWithBadGlobs, ListsEachDecisionOnce) {
    // Decision 9 has two bad rules but is listed once; "[z-a" is unclosed and therefore literal,
    // so decision 2 is fine; padding and backslashes on decision 5 do not hide its reversed range;
    // string-valued "paths" and bare strings are skipped.
    auto decisions = json_loads(R"([
        {"number": 9, "paths": ["a/[z-a]", "b/[9-0]"]},
        {"number": 2, "paths": ["[a-z]", "[z-a"]},
        {"number": 5, "paths": [" C:\\repo\\[b-a]* "]},
        {"number": 1, "paths": "[z-a]"},
        "[z-a]"
    ])");
    ASSERT_TRUE(decisions.has_value());
    // The numbers come out ascending, not in input order.
    EXPECT_EQ(decisions_with_bad_globs(decisions->as_array()), (std::vector<std::int64_t>{5, 9}));
}

TEST(AnchorMatchOrder, KindThenHigherNumberThenListOrder) {
    std::vector<AnchorMatch> matches = {
        match(1, anchor_kind_identifier, "Invoice"), match(5, "other", "x"),      match(2, anchor_kind_folder, "a/"),
        match(3, anchor_kind_glob, "*.py"),          match(3, anchor_kind_exact, "first"),
        match(3, anchor_kind_exact, "second"),       match(9, anchor_kind_exact, "z"),
    };
    // A stable sort keeps "first" ahead of "second", which share kind and number.
    std::stable_sort(matches.begin(), matches.end(), anchor_match_order);
    std::vector<std::string> anchors;
    for (const AnchorMatch& m : matches) anchors.push_back(m.anchor);
    // Exact matches lead, with 9 ahead of 3 by number, and the unknown kind "other" goes last.
    EXPECT_EQ(anchors, (std::vector<std::string>{"z", "first", "second", "*.py", "a/", "Invoice", "x"}));
}

TEST(LocalWarningsJson, WritesTheMatchesInOrder) {
    std::vector<AnchorMatch> matches = {match(40, anchor_kind_exact, "src/app.py"), match(12, anchor_kind_folder, "src/")};
    // Only the second match gets changed_since, to show that the key is written only when set.
    matches[1].changed_since = 3;
    // The keys are written in the order number, kind, anchor, then changed_since.
    EXPECT_EQ(json_dumps_compact(local_warnings_json(matches)),
              R"([{"number": 40, "kind": "exact", "anchor": "src/app.py"}, )"
              R"({"number": 12, "kind": "folder", "anchor": "src/", "changed_since": 3}])");
    // An empty list writes an empty array.
    EXPECT_EQ(json_dumps_compact(local_warnings_json({})), "[]");
}

}  // namespace
}  // namespace quorvanel
