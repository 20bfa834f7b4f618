/*
 * Tests resolve_repo_root_cached, which maps a file path to its repository root and normalised
 * origin remote by running git. It keeps each answer in roots.json, keyed by the nearest existing
 * folder and stamped with the wall-clock time. RootsHarness puts a scripted fake git on the path,
 * creates repo/src and an outside folder, and lets tests move the wall clock through now. Git runs
 * are counted from the fake's record file. The tests cover cache freshness, how kept entries are
 * read, which git outcomes are stored, and the errors when state cannot be locked or written.
 */
#include "hooks/repo_roots.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/core.hpp"
#include "base/process.hpp"
#include "base/pypath.hpp"
#include "base/safe_files.hpp"
#include "base/state_files.hpp"
#include "support/fake_context.hpp"
#include "support/fake_git.hpp"
#include "support/temp_dir.hpp"
#include "support/test_json.hpp"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using test_helper::quote_token;
using testing::FakeContext;
using testing::test_json;

// The wall-clock second the harness starts at; the at stamps of kept entries are set around it.
constexpr double kNow = 1'700'000'000.0;

// A fake context, the fake git, and a repository folder "repo" with a
// subfolder "src"; git answers for "repo/src" and "repo" as `scenario` says.
struct RootsHarness {
    FakeContext fake;
    testing::FakeGitOnPath git;
    double now = kNow;
    // The steady clock stays real, which is what thread deadlines are measured on, while the wall
    // clock reads now, so tests age cache entries by assigning h.now.
    ServiceClock clock{[] { return SteadyClock::now(); }, [this] { return now; }};
    std::string repo;
    std::string src;
    std::string outside;

    RootsHarness() {
        git.folder("repo/src");
        git.folder("outside");
        // Joining "." resolves each folder to its real path, so the expected keys and roots match
        // what the resolver stores.
        repo = real_path_join(git.dir().file("repo"), ".");
        src = repo + "/src";
        outside = real_path_join(git.dir().file("outside"), ".");
    }

    // Git's answers: rev-parse in `src` and `outside`, the origin of `repo`.
    // `top_actions` and `remote_actions` replace the plain answers.
    void scenario(const std::string& top_actions = {}, const std::string& remote_actions = {}) {
        // Every case logs its run to the record file, which git_runs counts.
        const std::string record = "  record " + quote_token(git.record_file()) + "\n";
        // rev-parse in outside fails with exit 128 and git's not-a-repository text; the final
        // catch-all case makes any other git command exit 1.
        git.write_scenario(
            "case git -C " + quote_token(src) + " rev-parse --show-toplevel\n" + record +
            (top_actions.empty() ? "  stdout " + quote_token(repo + "\n") + "\n" : top_actions) +
            "case git -C " + quote_token(outside) + " rev-parse --show-toplevel\n" + record +
            "  stderr \"fatal: not a git repository (or any of the parent directories): .git\\n\"\n"
            "  exit 128\n"
            "case git -C " + quote_token(repo) + " remote get-url origin\n" + record +
            (remote_actions.empty() ? "  stdout \"https://github.com/Acme/Shop.git\\n\"\n" : remote_actions) +
            "case git *\n" + record + "  exit 1\n");
    }

    Expected<RepoRootInfo, CommandError> resolve(const std::string& path) {
        // Passes the harness clock so every call sees the test's current now.
        return resolve_repo_root_cached(*fake, path, clock);
    }
    std::size_t git_runs() const { return git.runs().size(); }
    std::string roots_path() const { return fake.state_path("roots.json"); }
    std::string roots_text() const { return testing::read_test_file(roots_path()); }
    void write_roots(const std::string& text) { ASSERT_TRUE(write_file_atomic(roots_path(), text).has_value()); }
};

// Both fields empty: the answer for no repository.
const RepoRootInfo kNoRepository{};

TEST(ResolveRepoRootCached, AsksGitOnceAndAnswersFromTheCacheForSixHours) {
    RootsHarness h;
    h.scenario();
    // The expected remote is the fake origin URL lowercased, with its scheme and the .git suffix
    // dropped.
    const RepoRootInfo shop{h.repo, std::string("github.com/acme/shop")};

    auto first = h.resolve(h.src + "/app.py");
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(*first, shop);
    EXPECT_EQ(h.git_runs(), 2u);  // the top level, then the origin
    // The entry is keyed by the folder src rather than the file, with at set to the wall clock of
    // the lookup.
    EXPECT_EQ(json_dumps_compact(test_json(h.roots_text())),
              json_dumps_compact(JsonValue(json_object_from_entries(
                  {{h.src, JsonValue(json_object_from_entries({{"root", JsonValue(h.repo)},
                                                                {"remote", JsonValue("github.com/acme/shop")},
                                                                {"at", JsonValue(kNow)}}))}}))));

    // A file that does not exist yet, in folders that do not either, is
    // kept under its nearest existing folder.
    h.now = kNow + 21599.9;
    // 21599.9 s is just under six hours, so the kept entry is still fresh.
    EXPECT_EQ(h.resolve(h.src + "/new/deeper/file.py").value(), shop);
    // A relative path is taken from the working folder.
    h.fake->working_folder = h.repo;
    EXPECT_EQ(h.resolve("src/other.py").value(), shop);
    // Both later lookups were answered from the cache, so there are still two runs.
    EXPECT_EQ(h.git_runs(), 2u);

    // Exactly six hours: asked again and stamped anew.
    h.now = kNow + 21600.0;
    // At exactly 21600 s the entry counts as stale, so git runs both commands again.
    EXPECT_EQ(h.resolve(h.src + "/app.py").value(), shop);
    EXPECT_EQ(h.git_runs(), 4u);
    // at is stamped with the new now and written with a trailing .0.
    EXPECT_NE(h.roots_text().find("1700021600.0"), std::string::npos) << h.roots_text();
}

TEST(ResolveRepoRootCached, ReadsKeptEntries) {
    struct Case {
        const char* name;
        std::string entry;  // JSON of the entry kept for "repo/src"
        bool asks_git;
        bool shop;  // the answer is the repository (else none for both)
    };
    // Builds an entry with a null root and remote and the given at, written as a JSON float.
    auto at = [](double seconds) { return std::string(R"({"root": null, "remote": null, "at": )") + py_float_repr_json(seconds) + "}"; };
    // Worked ages: kNow - 10 is fresh, and 1699996400 is kNow - 3600, still used as kept. A
    // numeric string with spaces is read as 1699999990.5, 9.5 s old. An unreadable, missing or
    // non-object at is stale. Up to 300 s in the future is accepted, but 301 s, more, or NaN is
    // not.
    const std::vector<Case> cases = {
        {"null root and remote, fresh: no repository without asking", at(kNow - 10), false, false},
        {"an hour old", R"({"root": "/elsewhere", "remote": "h.example/o/r", "at": 1699996400})", false, false},
        {"at as a numeric text", R"({"root": null, "remote": null, "at": " 1699999990.5 "})", false, false},
        {"at as an unreadable text", R"({"root": null, "remote": null, "at": "today"})", true, true},
        {"at missing", R"({"root": null, "remote": null})", true, true},
        {"an empty object", "{}", true, true},
        {"null", "null", true, true},
        {"a string entry, at 0", R"("x")", true, true},
        {"300 s ahead", at(kNow + 300), false, false},
        {"301 s ahead: a clock set back", at(kNow + 301), true, true},
        {"years ahead", at(kNow + 1e8), true, true},
        {"NaN", R"({"root": null, "remote": null, "at": NaN})", true, true},
    };
    for (const Case& c : cases) {
        RootsHarness h;
        h.scenario();
        // An unrelated other entry checks that rewriting the file after a refresh keeps the rest.
        h.write_roots("{" + json_dumps_compact(JsonValue(h.src)) + ": " + c.entry + R"(, "other": {"at": 1})" + "}");
        auto info = h.resolve(h.src + "/app.py");
        ASSERT_TRUE(info.has_value()) << c.name;
        EXPECT_EQ(h.git_runs() > 0, c.asks_git) << c.name;
        if (c.shop) {
            EXPECT_EQ(*info, (RepoRootInfo{h.repo, std::string("github.com/acme/shop")})) << c.name;
        } else if (std::string(c.name) == "an hour old") {
            EXPECT_EQ(*info, (RepoRootInfo{std::string("/elsewhere"), std::string("h.example/o/r")})) << c.name;
        } else {
            EXPECT_EQ(*info, kNoRepository) << c.name;
        }
        // Other entries survive a refresh.
        EXPECT_NE(h.roots_text().find("\"other\""), std::string::npos) << c.name;
    }
}

TEST(ResolveRepoRootCached, KeepsOnlyAnswersOfGitRunsThatFinished) {
    struct Case {
        const char* name;
        std::string top_actions;
        std::string remote_actions;
        std::optional<SteadyClock::duration> time_left;
        bool kept;
        // Computes the expected answer from the harness, since the repo path differs on each run.
        RepoRootInfo (*expected)(const RootsHarness&);
    };
    const auto none = [](const RootsHarness&) { return kNoRepository; };
    // Runs cut off by the deadline store nothing, even when rev-parse already answered and only
    // the origin lookup timed out. Git failures, blank output and a missing origin are stored.
    const std::vector<Case> cases = {
        {"rev-parse outlives the deadline", "  sleep-ms 20000\n  stdout \"x\\n\"\n", "", 400ms, false, none},
        {"no time left: git is not run", "", "", 0ms, false, none},
        {"the origin lookup outlives the deadline", "", "  sleep-ms 20000\n", 2500ms, false, none},
        {"git fails without output: no repository, kept", "  exit 1\n", "", std::nullopt, true, none},
        {"an empty answer: no repository, kept", "  stdout \"  \\n\"\n", "", std::nullopt, true, none},
        {"no origin and no remote: kept without remote", "", "  exit 2\n", std::nullopt, true,
         [](const RootsHarness& h) { return RepoRootInfo{h.repo, std::nullopt}; }},
    };
    for (const Case& c : cases) {
        RootsHarness h;
        h.scenario(c.top_actions, c.remote_actions);
        // The deadline is per thread and set on the steady clock relative to the real current
        // time.
        if (c.time_left) set_thread_deadline(SteadyClock::now() + *c.time_left);
        auto info = h.resolve(h.src + "/app.py");
        // Cleared before any ASSERT, so a failing case cannot leave a deadline on later cases in
        // this thread.
        set_thread_deadline(std::nullopt);
        ASSERT_TRUE(info.has_value()) << c.name;
        EXPECT_EQ(*info, c.expected(h)) << c.name;
        // Whether roots.json exists shows whether the answer was stored.
        EXPECT_EQ(std::filesystem::exists(h.roots_path()), c.kept) << c.name;
    }

    // Git's own "not a git repository" is an answer, kept for six hours.
    RootsHarness h;
    h.scenario();
    EXPECT_EQ(h.resolve(h.outside + "/notes.txt").value(), kNoRepository);
    EXPECT_EQ(h.resolve(h.outside + "/notes.txt").value(), kNoRepository);
    // One run only: rev-parse fails, so no origin lookup follows, and the second call is answered
    // from the cache.
    EXPECT_EQ(h.git_runs(), 1u);
    EXPECT_EQ(json_dumps_compact(test_json(h.roots_text())),
              "{" + json_dumps_compact(JsonValue(h.outside)) + R"(: {"root": null, "remote": null, "at": 1700000000.0}})");
}

TEST(ResolveRepoRootCached, ADamagedCacheIsReplacedAndFailuresToStoreAreErrors) {
    // Cache text that is not a JSON object, an array or truncated JSON, is replaced rather than
    // reported as an error.
    for (const char* damaged : {"[1, 2]", "{\"unterminated"}) {
        RootsHarness h;
        h.scenario();
        h.write_roots(damaged);
        ASSERT_TRUE(h.resolve(h.src + "/app.py").has_value()) << damaged;
        const JsonValue roots = test_json(h.roots_text());
        ASSERT_TRUE(roots.is_object()) << damaged;
        // Only the freshly resolved entry remains; nothing from the damaged text survives.
        EXPECT_EQ(roots.as_object().size(), 1u) << damaged;
    }
    {
        RootsHarness h;
        h.scenario();
        // A plain file at the state path locks makes locking fail, which comes back as an error
        // instead of an answer.
        ASSERT_TRUE(write_file_atomic(h.fake.state_path("locks"), "x").has_value());
        auto info = h.resolve(h.src + "/app.py");
        ASSERT_FALSE(info.has_value());
        EXPECT_EQ(info.error().message, "Could not safely lock local state.");
    }
    {
        RootsHarness h;
        h.scenario();
        // A folder at the roots.json path makes the atomic write fail, reported as an error even
        // though git answered.
        std::filesystem::create_directories(h.roots_path() + "/inside");
        auto info = h.resolve(h.src + "/app.py");
        ASSERT_FALSE(info.has_value());
        EXPECT_EQ(info.error().message, "Could not safely write local state.");
    }
}

}  // namespace
}  // namespace quorvanel
