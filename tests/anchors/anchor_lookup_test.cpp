/*
 * Checks that AnchorLookup gives the same answer as a reference built from the rule loops: path
 * rules through match_anchor_paths, then identifier matches merged in. A seeded Picker drives
 * generators for paths, path rules, identifiers, decision arrays and file text. The randomized
 * test builds one lookup per round and compares its answer for twenty queries with the reference,
 * first as described text and then as whole values. A second test fixes a small decision list to
 * show which rule or identifier names each match.
 */
#include "anchors/anchor_lookup.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "anchors/file_matching.hpp"
#include "anchors/identifiers.hpp"
#include "support/anchor_matches.hpp"

namespace quorvanel {
namespace {

// The rules' loops, one decision and rule after another, merged as
// match_file_anchors merges them.
FileAnchorMatches loop_answer(std::string_view path, std::optional<std::string_view> text, const JsonArray& decisions,
                              const std::optional<std::string>& root, std::string_view home) {
    // Path rules come first and identifier matches are merged into that same result, so the lookup
    // must produce the combined order, not two separate lists.
    FileAnchorMatches result = match_anchor_paths(path, decisions, root, home);
    merge_identifier_matches(result, extract_defined_identifiers(path, text, decisions));
    return result;
}

// Picks from fixed lists with raw generator output, so that both builds see
// the same cases.
struct Picker {
    // A fixed seed makes every run draw the same sequence, so a failing round and path repeat
    // exactly.
    std::mt19937 random{20240611u};
    // n must be nonzero; the result lies in [0, n). Callers pass list sizes of non-empty lists or
    // constants.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(random() % n); }
    template <typename T>
    const T& one(const std::vector<T>& items) {
        return items[below(items.size())];
    }
};

// Case variants such as "Src" and a non-ASCII name check that relative matching is case-sensitive
// and compares code points.
const std::vector<std::string> kFolders = {"src", "lib", "billing", "api", "docs", "a", "b", "Src", "tests", "caf\u00e9"};
const std::vector<std::string> kFiles = {"app.py",   "invoice.py", "user_profile.rb", "schema.sql", "index.ts",
                                         "README.md", "Ledger.kt",  "x1.py",           "a.b.c",      "r\u00e9sum\u00e9.md"};

std::string random_folder_path(Picker& pick, std::size_t depth) {
    std::string path;
    // Separators go only between components, so there is no leading or trailing slash; depth 0
    // yields an empty string.
    for (std::size_t i = 0; i < depth; ++i) path += (i ? "/" : "") + pick.one(kFolders);
    return path;
}

std::string random_path(Picker& pick) {
    const std::size_t depth = pick.below(4);
    const std::string folder = random_folder_path(pick, depth);
    // Depth is 0 to 3, e.g. depth 0 gives a bare "app.py" and depth 2 something like
    // "src/lib/app.py".
    return (folder.empty() ? "" : folder + "/") + pick.one(kFiles);
}

std::string random_rule(Picker& pick) {
    // The globs include some that fail to compile ("[z-a]*") and some that are read as plain text
    // ("[abc", "[]x]").
    static const std::vector<std::string> globs = {
        "*.py", "src/**/*.py", "**/app.py", "src/*", "[a-c]*.sql", "[!a]pp.py", "*[0-9]*", "lib/**", "?pp.py",
        "[z-a]*", "src/[z-a]/x", "**/*.md", "docs/*.md", "*", "**", "**/*", "billing/**/invoice.py", "a/*/b/*",
        "[abc", "[]x]", "src[!a]app.py", "*.{py}", "**.py", "src/**", "*/README.md", "r?sum\u00e9.md",
    };
    // Broad rules, absolute and "~" rules aimed at the roots chosen in the test, blank padding and
    // backslashes.
    static const std::vector<std::string> odd = {
        "", ".", "./", "./**", ".//", "/", "~", "C:/repo", "c:/REPO/", "C:/repo/src/app.py", "/c/repo/lib/",
        "C:/other/x.py", "~/work/repo/docs/", "~/elsewhere", "  src/  ", "src\\billing\\", "./src/app.py",
        "././api/", "C:/repo/src/*.py",
    };
    // The default branch picks a glob or a path half the time each, so those kinds come up more
    // often than the odd rules.
    switch (pick.below(5)) {
        case 0: return random_path(pick);
        // A folder rule of 1 to 3 components, with a trailing slash half the time.
        case 1: return random_folder_path(pick, 1 + pick.below(3)) + (pick.below(2) ? "/" : "");
        case 2: return pick.one(globs);
        case 3: return pick.one(odd);
        default: return pick.below(2) ? pick.one(globs) : random_path(pick);
    }
}

std::string random_identifier(Picker& pick) {
    static const std::vector<std::string> identifiers = {
        "UserProfile", "user_profiles", "Ledger", "ledgers", "PAY-12", "ABC-7", "./README.md", "docs/README.md",
        "Ab", "invoice", "invoices", " Invoice ", "app.py", "src/app.py", "Schema", "orders", "LEDGER", "x1.py",
        "PAY-1", "Q_1-9", "Caf\u00e9", "r\u00e9sum\u00e9",
    };
    return pick.one(identifiers);
}

JsonArray random_decisions(Picker& pick, std::size_t count) {
    JsonArray decisions;
    for (std::size_t d = 0; d < count; ++d) {
        // About one entry in forty is a bare string, which both answers must skip.
        if (pick.below(40) == 0) {
            decisions.emplace_back("not a decision");
            continue;
        }
        JsonObject decision;
        // Few numbers, so that several decisions share one.
        json_object_insert(decision, "number", JsonValue(static_cast<std::int64_t>(1 + pick.below(count / 2 + 1))));
        // Four decisions in five get "paths", which may still be empty because below(4) can return
        // 0.
        if (pick.below(5) != 0) {
            JsonArray paths;
            for (std::size_t r = pick.below(4); r > 0; --r) {
                // About one rule in twenty is the number 7 rather than a string.
                if (pick.below(20) == 0) {
                    paths.emplace_back(static_cast<std::int64_t>(7));
                } else {
                    paths.emplace_back(random_rule(pick));
                }
            }
            json_object_insert(decision, "paths", JsonValue(std::move(paths)));
        }
        // One decision in three gets identifiers, 0 to 3 of them.
        if (pick.below(3) == 0) {
            JsonArray identifiers;
            for (std::size_t i = pick.below(4); i > 0; --i) identifiers.emplace_back(random_identifier(pick));
            json_object_insert(decision, "identifiers", JsonValue(std::move(identifiers)));
        }
        decisions.emplace_back(std::move(decision));
    }
    return decisions;
}

std::optional<std::string> random_text(Picker& pick) {
    static const std::vector<std::string> lines = {
        "class Ledger<T>", "see PAY-12 and ABC-7.", "PAY-123", "xPAY-12", "__tablename__ = 'invoices'",
        "CREATE TABLE [dbo].[Orders] (", "module Billing::UserProfile", "# nothing here", "Q_1-9\u00e9", "(Q_1-9)",
        "struct Caf\u00e9",
    };
    // A quarter of the queries have no text at all.
    if (pick.below(4) == 0) return std::nullopt;
    std::string text;
    // Zero to four lines, each followed by a newline or a space.
    for (std::size_t i = pick.below(5); i > 0; --i) text += pick.one(lines) + (pick.below(2) ? "\n" : " ");
    return text;
}

TEST(AnchorLookup, AnswersAsTheRuleLoopsDo) {
    Picker pick;
    // Root case 1 lies under this home, so "~" rules can resolve inside the root.
    const std::string home = "C:/Users/dev";
    std::size_t compared = 0, matched = 0;
    for (int round = 0; round < 300; ++round) {
        const JsonArray decisions = random_decisions(pick, 1 + pick.below(30));
        std::optional<std::string> root;
        switch (pick.below(3)) {
            case 0: root = "C:/repo"; break;
            case 1: root = "C:/Users/dev/work/repo"; break;
            default: break;
        }
        // Built once per round and queried twenty times against the same decisions.
        const AnchorLookup lookup(decisions, root, home);
        for (int query = 0; query < 20; ++query) {
            // One query in ten is a two-level folder path ending in "/".
            const std::string path = pick.below(10) == 0 ? random_folder_path(pick, 2) + "/" : random_path(pick);
            const std::optional<std::string> text = random_text(pick);
            // view points into text, which stays alive through both calls below.
            const std::optional<std::string_view> view = text;
            const FileAnchorMatches expected = loop_answer(path, view, decisions, root, home);
            const FileAnchorMatches answer = lookup.match(path, view);
            ASSERT_EQ(describe_matches(answer), describe_matches(expected))
                << "round " << round << " path " << path << "\n" << json_dumps_compact(JsonValue(decisions));
            ASSERT_EQ(answer, expected);
            ++compared;
            // Counts queries with at least one match, for the check after the loop.
            if (!expected.matches.empty()) ++matched;
        }
    }
    // The generated cases do exercise matching.
    EXPECT_GT(matched, compared / 4);
}

TEST(AnchorLookup, FirstRuleAndFirstIdentifierNameTheMatch) {
    auto decisions = json_loads(R"([
        {"number": 3, "paths": ["src/**", "*.py"], "identifiers": ["Ledger", "ledgers"]},
        {"number": 3, "paths": ["src/app.py"]},
        {"number": 4, "paths": ["src/"], "identifiers": ["ledgers", "Ledger"]},
        {"number": 9, "identifiers": ["PAY-9", "Ledger"]},
        {"number": 9, "identifiers": ["Ledger"]}
    ])");
    ASSERT_TRUE(decisions.has_value());
    // With no root, only relative rules can apply.
    const AnchorLookup lookup(decisions->as_array(), std::nullopt, "/home");
    EXPECT_EQ(describe_matches(lookup.match("src/ledger.py", std::string_view("fix PAY-9"))),
              "3 glob 'src/**'; 4 folder 'src/'; 9 identifier 'PAY-9'; broad:");
    // The second decision 3 gives an exact match, which replaces the glob from the first decision
    // 3.
    EXPECT_EQ(describe_matches(lookup.match("src/app.py", std::nullopt)), "3 exact 'src/app.py'; 4 folder 'src/'; broad:");
    // No "src" rule applies here, so 3 matches by "*.py"; 9 and 4 come from identifiers, each
    // named by its first listed identifier, and 9 comes before 4.
    EXPECT_EQ(describe_matches(lookup.match("lib/ledger.py", std::nullopt)),
              "3 glob '*.py'; 9 identifier 'Ledger'; 4 identifier 'ledgers'; broad:");
}

}  // namespace
}  // namespace quorvanel
