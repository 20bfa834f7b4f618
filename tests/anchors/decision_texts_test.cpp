/*
 * Tests how anchor matches get their "changed since" counts and how decisions are turned into
 * text. CountHarness puts a fake git on the PATH, scripts its answers to `rev-list --count
 * <commit>..HEAD`, and records every run it receives. It then runs commits_since_decisions over
 * matches built for given numbers and reads back each match's changed_since. The RealGitCounts
 * fixture builds a small real repository instead, to check the counts and the literal handling of
 * the path. The remaining tests feed JSON straight into decision_summary_text, join_numbers_text
 * and json_nonempty_string.
 */
#include "anchors/decision_texts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "base/pypath.hpp"
#include "support/fake_git.hpp"
#include "support/temp_dir.hpp"
#include "support/test_json.hpp"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using test_helper::quote_token;
using testing::test_json;

#ifdef _WIN32
// Read by RealGitCounts::SetUp to skip the real-git tests on Windows.
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// Commit ids of a shape the tests show is accepted. Each one is also the key of a scripted
// fake-git case.
constexpr const char* kCommitA = "aaaaaaa1";
constexpr const char* kCommitB = "bbbbbbb2";
constexpr const char* kCommitC = "ccccccc3";

// Each match is an exact anchor on src/app.py and starts with no count. A number with no decision,
// such as 99 below, is therefore expected to stay std::nullopt.
std::vector<AnchorMatch> matches_for(const std::vector<std::int64_t>& numbers) {
    std::vector<AnchorMatch> matches;
    for (std::int64_t number : numbers) matches.push_back(AnchorMatch{std::nullopt, "src/app.py", "exact", number});
    return matches;
}

// Keeps match order, so each expected vector lines up position by position with the numbers passed
// to count().
std::vector<std::optional<std::int64_t>> counts_of(const std::vector<AnchorMatch>& matches) {
    std::vector<std::optional<std::int64_t>> counts;
    for (const AnchorMatch& match : matches) counts.push_back(match.changed_since);
    return counts;
}

// The fake git counting commits in "repo": each case of `answers` is a commit
// and the actions that answer for it.
struct CountHarness {
    testing::FakeGitOnPath git;
    // The fake's folder is passed as the repository root. It must equal the `-C` argument in the
    // scripted cases, or those cases never match.
    std::string root = git.folder("repo");

    // The specific cases are written before the catch-all `git *`, which exits 1. Every case
    // records its run, so git.runs() counts unanswered calls too.
    void answers(const std::vector<std::pair<std::string, std::string>>& cases) {
        std::string text;
        for (const auto& [commit, actions] : cases) {
            text += "case git -C " + quote_token(root) + " --literal-pathspecs rev-list --count " + commit +
                    "..HEAD -- ?\n  record " + quote_token(git.record_file()) + "\n" + actions;
        }
        git.write_scenario(text + "case git *\n  record " + quote_token(git.record_file()) + "\n  exit 1\n");
    }
    // The deadline is computed once, as now plus the budget. A zero budget leaves no time for any
    // run.
    std::vector<std::optional<std::int64_t>> count(const std::string& decisions, const std::vector<std::int64_t>& numbers,
                                                   SteadyClock::duration budget = 60s) {
        std::vector<AnchorMatch> matches = matches_for(numbers);
        commits_since_decisions(matches, test_json(decisions).as_array(), root, "src/app.py", SteadyClock::now() + budget);
        return counts_of(matches);
    }
};

using Counts = std::vector<std::optional<std::int64_t>>;

// The decision numbered by the string "12" still matches match 12, so numeric text is accepted. "
// abcdef1 " is trimmed before use, and its "  +5 " output parses to 5. Too short ("abcdef"), 41
// characters, non-hex ("abcdefg"), non-string, missing commit and non-object entries all give no
// count.
TEST(CommitsSinceDecisions, OneGitRunPerValidCommitWithTheFilesPathLiterally) {
    CountHarness h;
    h.answers({{kCommitA, "  stdout \"2\\n\"\n"}, {"abcdef1", "  stdout \"  +5 \\n\"\n"}});
    const std::string decisions = std::string(R"([{"number": 1, "commit": ")") + kCommitA +
                                  R"("}, {"number": "12", "commit": ")" + kCommitA +
                                  R"("}, {"number": 3, "commit": " abcdef1 "}, {"number": 4, "commit": "abcdef"},
        {"number": 5, "commit": "abcdef0123456789abcdef0123456789abcdef012"}, {"number": 6, "commit": "abcdefg"},
        {"number": 7, "commit": 1234567}, {"number": 8}, "not an object"])";
    // Matches 1 and 12 share kCommitA, so they share its single answer of 2.
    EXPECT_EQ(h.count(decisions, {1, 12, 3, 4, 5, 6, 7, 8, 99}),
              (Counts{2, 2, 5, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
    const auto runs = h.git.runs();
    ASSERT_EQ(runs.size(), 2u);  // the shared commit ran once; the trimmed one once
    const std::vector<std::string> expected = {"-C", h.root, "--literal-pathspecs", "rev-list", "--count",
                                               std::string(kCommitA) + "..HEAD", "--", "src/app.py"};
    // argv[0] is the program path, so the comparison starts at the first argument.
    EXPECT_EQ(std::vector<std::string>(runs[0].argv.begin() + 1, runs[0].argv.end()), expected);
}

// Each case runs with a fresh harness. Both matches name the same decision, so one run answers
// both. Any trailing text, a bare or doubled sign, a fraction, a value past int64 or an empty line
// gives no count. So does exit 128, even though the output "4" would parse.
TEST(CommitsSinceDecisions, OnlyAWholeSignedNumberFromACompletedRunCounts) {
    struct Case {
        const char* actions;
        std::optional<std::int64_t> count;
    };
    const std::vector<Case> cases = {
        {"  stdout \"0\\n\"\n", 0},
        {"  stdout \"-3\"\n", -3},
        {"  stdout \"12 commits\\n\"\n", std::nullopt},
        {"  stdout \"-\\n\"\n", std::nullopt},
        {"  stdout \"+\\n\"\n", std::nullopt},
        {"  stdout \"+-4\\n\"\n", std::nullopt},
        {"  stdout \"1.5\\n\"\n", std::nullopt},
        {"  stdout \"99999999999999999999\\n\"\n", std::nullopt},
        {"  stdout \"\\n\"\n", std::nullopt},
        {"  stdout \"4\\n\"\n  exit 128\n", std::nullopt},
    };
    for (const Case& c : cases) {
        CountHarness h;
        h.answers({{kCommitA, c.actions}});
        EXPECT_EQ(h.count(std::string(R"([{"number": 1, "commit": ")") + kCommitA + "\"}]", {1, 1}),
                  (Counts{c.count, c.count}))
            << c.actions;
        // Proves the result is shared between the two matches and not fetched twice.
        EXPECT_EQ(h.git.runs().size(), 1u) << c.actions;
    }
}

// kCommitB's case sleeps 20 s, far past the 1.5 s budget used below.
TEST(CommitsSinceDecisions, TooManyMatchesNoRootOrNoTimeLeftCountNothing) {
    CountHarness h;
    h.answers({{kCommitA, "  stdout \"1\\n\"\n"},
               {kCommitB, "  sleep-ms 20000\n  stdout \"1\\n\"\n"},
               {kCommitC, "  stdout \"1\\n\"\n"}});
    const std::string one_commit = std::string(R"([{"number": 1, "commit": ")") + kCommitA + "\"}]";

    // Eleven matches: none is counted, not even the first ten.
    EXPECT_EQ(h.count(one_commit, std::vector<std::int64_t>(11, 1)), Counts(11, std::nullopt));
    // With ten matches all of them get the count. Combined with the line above, the limit is ten
    // matches.
    EXPECT_EQ(h.count(one_commit, std::vector<std::int64_t>(10, 1)), Counts(10, 1));
    std::vector<AnchorMatch> rootless = matches_for({1});
    // Passing std::nullopt as the root skips counting altogether.
    commits_since_decisions(rootless, test_json(one_commit).as_array(), std::nullopt, "src/app.py", SteadyClock::now() + 60s);
    EXPECT_EQ(counts_of(rootless), Counts{std::nullopt});
    EXPECT_EQ(h.count(one_commit, {1}, 0s), Counts{std::nullopt});
    // Only the ten-match call reached git, and it ran once because all ten share one commit. The
    // eleven-match, rootless and zero-budget calls spawned nothing.
    EXPECT_EQ(h.git.runs().size(), 1u);

    // The deadline passes during the second run: the first keeps its count,
    // the third is not even asked.
    const std::string three = std::string(R"([{"number": 1, "commit": ")") + kCommitA + R"("}, {"number": 2, "commit": ")" +
                              kCommitB + R"("}, {"number": 3, "commit": ")" + kCommitC + "\"}]";
    EXPECT_EQ(h.count(three, {1, 2, 3}, 1500ms), (Counts{1, std::nullopt, std::nullopt}));
    // 1 earlier run, plus kCommitA and kCommitB here, gives 3. kCommitC never ran.
    EXPECT_EQ(h.git.runs().size(), 3u);
}

// The first line joins a non-blank area and the trimmed question with " · ". A missing question
// leaves it empty. The choice line follows only when choice is a string. A truthy confirmed (true,
// 1, "yes") reads "confirmed by a person"; 0 or "" reads "inferred, not confirmed". Fields of the
// wrong type are ignored, and a non-object decision yields a single empty line.
TEST(DecisionSummaryText, AreaQuestionAndChoiceLines) {
    struct Case {
        const char* decision;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {R"({"area": "Storage", "question": "Which database?", "choice": "SQLite", "confirmed": true})",
         {"Storage \xC2\xB7 Which database?", "  Choice: SQLite (confirmed by a person)"}},
        {R"({"question": " Which database? "})", {"Which database?"}},
        {R"({"area": "   ", "question": "Q", "choice": "C", "confirmed": 1})", {"Q", "  Choice: C (confirmed by a person)"}},
        {R"({"choice": "C", "confirmed": "yes"})", {"", "  Choice: C (confirmed by a person)"}},
        {R"({"choice": "C", "confirmed": 0})", {"", "  Choice: C (inferred, not confirmed)"}},
        {R"({"choice": "C", "confirmed": ""})", {"", "  Choice: C (inferred, not confirmed)"}},
        {R"({"area": 5, "question": null, "choice": ["C"]})", {""}},
        {R"("a text")", {""}},
    };
    for (const Case& c : cases) EXPECT_EQ(decision_summary_text(test_json(c.decision)), c.lines) << c.decision;
}

TEST(DecisionTexts, NumbersAndNonEmptyStrings) {
    // Each number gets a "D-" prefix and they are joined by ", ". A negative number keeps its
    // sign, giving "D--3".
    EXPECT_EQ(join_numbers_text({5, 12}), "D-5, D-12");
    EXPECT_EQ(join_numbers_text({-3}), "D--3");
    EXPECT_EQ(join_numbers_text({}), "");
    // Surrounding whitespace, newline included, is trimmed and inner spaces are kept. A blank
    // value, a non-string, a missing key or a non-object all give std::nullopt.
    EXPECT_EQ(json_nonempty_string(test_json(R"({"a": "  x y \n"})"), "a"), "x y");
    EXPECT_EQ(json_nonempty_string(test_json(R"({"a": " \t "})"), "a"), std::nullopt);
    EXPECT_EQ(json_nonempty_string(test_json(R"({"a": 1})"), "a"), std::nullopt);
    EXPECT_EQ(json_nonempty_string(test_json(R"({"b": "x"})"), "a"), std::nullopt);
    EXPECT_EQ(json_nonempty_string(test_json(R"(["a"])"), "a"), std::nullopt);
}

// ---- against real git ----------------------------------------------------------

class RealGitCounts : public ::testing::Test {
protected:
    void SetUp() override {
        if (kWindows) GTEST_SKIP() << "no git in the Windows test environment; the fake git covers the counts there";
        // A failed `git --version` means git could not be run at all.
        if (!git({"--version"})) GTEST_SKIP() << "git is not installed";
    }

    // The per-call `-c` settings let commits succeed without any user git config, a default-branch
    // prompt or signing. A run that could not start or exited non-zero yields std::nullopt, so
    // callers can ASSERT_TRUE on the result.
    std::optional<std::string> git(std::vector<std::string> arguments) {
        ProcessCommand command;
        command.program = "git";
        command.arguments = {"-C", root, "-c", "user.name=Test", "-c", "user.email=test@example.invalid",
                             "-c", "init.defaultBranch=main", "-c", "commit.gpgsign=false"};
        command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
        auto result = run_process(std::move(command), {}, ProcessOptions{});
        if (!result || result->exit_code != 0) return std::nullopt;
        return result->standard_output;
    }

    testing::TempDir dir;
    std::string root = real_path_join(dir.path(), ".");
};

// A leading colon starts pathspec magic in git. The path ":x.py" counts its own commits only if
// --literal-pathspecs makes git read it as a plain file name.
TEST_F(RealGitCounts, CountsCommitsSinceTheDecisionEvenForAPathThatLooksLikeMagic) {
    std::filesystem::create_directories(root + "/src");
    ASSERT_TRUE(git({"init", "-q"}));
    testing::write_test_file(root + "/src/app.py", "one\n");
    testing::write_test_file(root + "/:x.py", "one\n");
    ASSERT_TRUE(git({"add", "-A"}));
    ASSERT_TRUE(git({"commit", "-q", "-m", "first"}));
    auto first = git({"rev-parse", "HEAD"});
    ASSERT_TRUE(first);
    // rev-parse prints the 40-character hash followed by a newline. Taking the first 40 characters
    // drops the newline.
    const std::string commit = first->substr(0, 40);
    for (const char* round : {"two\n", "three\n"}) {
        testing::write_test_file(root + "/src/app.py", round);
        ASSERT_TRUE(git({"commit", "-q", "-am", round}));
    }
    testing::write_test_file(root + "/:x.py", "two\n");
    ASSERT_TRUE(git({"commit", "-q", "-am", "colon"}));

    const JsonArray decisions = test_json(R"([{"number": 12, "commit": ")" + commit + "\"}]").as_array();
    // After the first commit, app.py changed twice and :x.py once. An untracked path counts 0, and
    // 0 is still a count, not std::nullopt.
    for (const auto& [path, expected] : std::vector<std::pair<std::string, std::int64_t>>{
             {"src/app.py", 2}, {":x.py", 1}, {"src/none.py", 0}}) {
        std::vector<AnchorMatch> matches = matches_for({12});
        commits_since_decisions(matches, decisions, root, path, SteadyClock::now() + 30s);
        EXPECT_EQ(matches[0].changed_since, std::optional<std::int64_t>(expected)) << path;
    }
}

}  // namespace
}  // namespace quorvanel
